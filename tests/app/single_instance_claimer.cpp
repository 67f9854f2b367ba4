// A start of the manager as far as the folder guard goes: claims DATA_DIR, prints the
// outcome on one line and keeps what it claimed until it is ended.
#include "app/single_instance.h"

#include <cstdio>
#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: single_instance_claimer DATA_DIR\n", stderr);
        return 2;
    }
    marlune::SingleInstance instance(QString::fromLocal8Bit(argv[1]));
    const auto outcome = instance.claim();
    std::puts(outcome == marlune::SingleInstance::Outcome::first            ? "first"
              : outcome == marlune::SingleInstance::Outcome::alreadyRunning ? "alreadyRunning"
                                                                            : "unguarded");
    std::fflush(stdout);
    return app.exec();
}
