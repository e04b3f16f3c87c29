#include "app/store/store_log.h"

#include "platform/files/app_folders.h"

namespace bv {

const platform::SystemLog& storeLog() {
    static const platform::SystemLog channel(platform::applicationIdentifier(), "store");
    return channel;
}

}  // namespace bv
