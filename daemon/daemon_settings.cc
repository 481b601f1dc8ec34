/*
 * Defines the one shared settings object, which starts with its member defaults.
 */
#include "daemon/daemon_settings.h"

namespace tarnstock {

daemon_settings daemon_config;

}  // namespace tarnstock
