// Program entry: the application, the one window, the message loop.
#include "app/unit1.h"
#include "app/window_fit.h"
#include "vcl/application.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("relaypanel");
    QApplication::setApplicationDisplayName("relaypanel");
    int result = 1;
    // An error while the window is built ends the program after it has been shown.
    Dispatch([&] {
        TForm1 form;
        FormWindow window(form);
        window.Window().show();
        result = app.exec();
    });
    return result;
}
