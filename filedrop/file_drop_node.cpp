#include "filedrop/file_drop_node.h"

#include "vell/vell.h"

namespace filedrop {

FileDropNode::FileDropNode(platform::Scheduler& mainThread) : mainThread_(mainThread) {}

std::shared_ptr<FileDropNode> FileDropNode::create(platform::Scheduler& mainThread) {
    return std::shared_ptr<FileDropNode>(new FileDropNode(mainThread));
}

FileDropNode::~FileDropNode() {
    // Callbacks still running on library threads find the gate closed; stopping the library
    // node waits for them, so none can reach this storage once it goes.
    bridge_.close();
    if (handle_) {
        vell_stop(handle_);
        vell_destroy(handle_);
        handle_ = nullptr;
    }
}

const platform::SystemLog& FileDropNode::log() {
    static const platform::SystemLog channel("org.quenbrik.filedropkit", "FileDropNode");
    return channel;
}

void FileDropNode::queue(uint64_t generation, std::function<void(FileDropNode&)> work) {
    // Null while the node is being destroyed: the event is dropped.
    std::shared_ptr<FileDropNode> self = weak_from_this().lock();
    if (!self) return;
    mainThread_.post([self = std::move(self), generation, work = std::move(work)] {
        if (self->bridge_.isCurrent(generation)) work(*self);
    });
}

}  // namespace filedrop
