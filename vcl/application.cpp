#include "vcl/application.h"

#include "vcl/exceptions.h"

#include <QApplication>
#include <QMessageBox>

void TApplication::ShowException(const QString& message) {
    if (handler_) {
        handler_(message);
        return;
    }
    // Modal to its window, but no loop of its own: replies, timers and the window manager are
    // served while it is up.
    auto* box = new QMessageBox(QMessageBox::Critical, QApplication::applicationDisplayName(),
                                message, QMessageBox::Ok, QApplication::activeWindow());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

TApplication::ExceptionHandler TApplication::SetExceptionHandler(ExceptionHandler handler) {
    std::swap(handler, handler_);
    return handler;
}

QString TApplication::ExeName() const { return QCoreApplication::applicationFilePath(); }

TApplication& Application() {
    static TApplication application;
    return application;
}

void Dispatch(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const Exception& e) {
        Application().ShowException(e.Message());
    } catch (const std::exception& e) {
        Application().ShowException(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        // Not one of ours: shown, like the platform does, with an empty message.
        Application().ShowException(QString());
    }
}
