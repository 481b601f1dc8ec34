/*
 * Restores default settings; replacing the old ones closes their open files.
 */
#include "controller/run_settings.h"

namespace tarnstock {

void run_settings_set_defaults(run_settings& settings) { settings = run_settings{}; }

}  // namespace tarnstock
