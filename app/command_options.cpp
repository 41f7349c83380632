// The command line's link options carried into the window.
#include "app/command_options.h"

#include "app/unit1.h"

void ApplyCommandLine(TForm1& form, const CommandLineOptions& options) {
    form.PresetLink(WithLinkOptions(form.Controller().Link(), options), options.connect);
}
