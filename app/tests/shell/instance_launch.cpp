// One launch as the application makes it, reduced to the single-instance claim: when this
// process is the instance it records every "reopen" and runs until SIGTERM. The single-instance
// test starts it many times, so it links nothing else and starts in a few milliseconds.
//   instance_launch <socket path> <events file> <gate fifo>
// An empty socket path: the places the application itself tries.
#include "app/shell/single_instance.h"
#include "app/shell/termination_signals.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    bv::TerminationSignals::blockInThisThread();
    QCoreApplication application(argc, argv);
    const char* events = argv[2];
    auto record = [events](const char* what) {
        std::ofstream(events, std::ios::app) << what << ' ' << ::getpid() << '\n';
    };
    // The launches of a round wait at the gate and leave it together, when the test opens it
    // for writing.
    record("ready");
    const int gate = ::open(argv[3], O_RDONLY | O_CLOEXEC);
    if (gate < 0) return 3;
    ::close(gate);

    bv::SingleInstance instance([&] { record("reopened"); }, QString::fromLocal8Bit(argv[1]));
    switch (instance.claim(bv::SingleInstance::Launch::handOver, [](auto limit) {
        return !bv::TerminationSignals::arrivedWithin(limit);
    })) {
        case bv::SingleInstance::Claim::primary:
            if (!instance.isListening()) return 4;
            record("primary");
            break;
        case bv::SingleInstance::Claim::handedOver:
            record("handed-over");
            return 0;
        case bv::SingleInstance::Claim::unanswered: {
            // Recorded with the process id the launch would name.
            auto pid = bv::SingleInstance::runningPid(instance.socketPath());
            std::ofstream(events, std::ios::app) << "unanswered " << pid.value_or(0) << '\n';
            return 7;
        }
        default:
            return 5;
    }
    bv::TerminationSignals termination([](int) { QCoreApplication::quit(); });
    if (!termination.isActive()) return 6;
    return QCoreApplication::exec();
}
