// The reference of the start-up benchmark: a bare Qt window with one label, started and
// timed the same way as the application (it writes the ready file after its first paint).
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>

namespace {
class Hello : public QWidget {
  public:
    explicit Hello(QString ready) : ready_(std::move(ready)) {
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel(QStringLiteral("Hello")));
        resize(760, 620);
    }

  protected:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::Paint && !done_ && !ready_.isEmpty()) {
            done_ = true;
            QTimer::singleShot(0, this, [this] {
                QFile file(ready_);
                if (file.open(QIODevice::WriteOnly)) file.write("shown\n");
            });
        }
        return QWidget::event(event);
    }

  private:
    QString ready_;
    bool done_ = false;
};
}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QString ready;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--ready-file=", 13) == 0)
            ready = QString::fromLocal8Bit(argv[i] + 13);
    }
    Hello window(ready);
    window.show();
    return application.exec();
}
