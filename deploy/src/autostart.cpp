// PLACEHOLDER, to be replaced on merge by the real start-at-login module: it stores the wish
// and leaves the entry itself alone.
#include "autostart.h"

void set_auto_launch(Config& config, bool wanted) {
    if (config.storage_config.is_auto_launch == wanted) return;
    config.storage_config.is_auto_launch = wanted;
    save_config(config.storage_config);
}
