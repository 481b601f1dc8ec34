#include "daemon/daemon_settings.h"

namespace tarnstock {

daemon_settings settings;

}  // namespace tarnstock
