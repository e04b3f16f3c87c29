/*
 * Creates the send flow's log channel on the first call; later calls share it.
 */
#include "app/send/send_log.h"

#include "platform/files/app_folders.h"

namespace bv {

const platform::SystemLog& sendLog() {
    static const platform::SystemLog channel(platform::applicationIdentifier(), "send");
    return channel;
}

}  // namespace bv
