// Fuzzes the window's settings file reader with arbitrary file contents,
// then writes what it read and reads that back. Checked beyond not
// crashing:
// - each value read is a piece of the input: with the line ends taken out of
//   both, it stands in the input as it is, and it is no longer than a piece;
// - a value the file can hold (no line end in it) reads back the same after
//   a write, and so does a value that stayed unset.
#include "app/app_state.h"
#include "app/my_widget.h"
#include "platform/zapplication.h"
#include "tests/fuzz/check.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr qsizetype piece_limit = 255; // characters per line piece of the reader

ZApplication *application = nullptr;
MyWidget *window = nullptr;
QTemporaryDir *folder = nullptr; // the settings file's own directory
QString file_path;

QString without_line_ends(QString text) {
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    return text;
}

void check_piece(const QString &value, const QString &input) {
    if (value.isNull())
        return;
    FUZZ_CHECK(value.size() <= piece_limit);
    FUZZ_CHECK(without_line_ends(input).contains(without_line_ends(value)));
}

bool file_can_hold(const QString &value) {
    return !value.contains(QLatin1Char('\r')) && !value.contains(QLatin1Char('\n'));
}

void write_settings(const uint8_t *data, size_t size) {
    QFile file(file_path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(file.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size)) ==
               static_cast<qint64>(size));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // In memory where the system offers it: every save ends in an fsync.
    const QString memory = QStringLiteral("/dev/shm");
    folder = new QTemporaryDir(QDir(memory).exists()
                                   ? memory + QStringLiteral("/zorvel-settings-XXXXXX")
                                   : QDir::tempPath() + QStringLiteral("/zorvel-settings-XXXXXX"));
    FUZZ_CHECK(folder->isValid());
    std::atexit([] { folder->remove(); });
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_RUNTIME_DIR", QFile::encodeName(folder->path()).constData(), 1);
    application = new ZApplication(*argc, *argv, ZApplication::GuiClient);
    appDir = QFile::encodeName(folder->path());
    file_path = QFile::decodeName(appDir) + QStringLiteral("/ezxzorvel.cfg");
    window = new MyWidget();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    write_settings(data, size);
    const QString input =
        QString::fromLatin1(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    ntpServer = QString();
    dataProfile = QString();
    window->loadCfg();
    const QString server = ntpServer;
    const QString profile = dataProfile;
    check_piece(server, input);
    check_piece(profile, input);

    QFile::remove(file_path);
    window->saveCfg();
    ntpServer = QString();
    dataProfile = QString();
    window->loadCfg();
    // A value never read is written empty and reads back empty, which
    // QString counts as equal to unset.
    if (file_can_hold(server))
        FUZZ_CHECK(ntpServer == server);
    if (file_can_hold(profile))
        FUZZ_CHECK(dataProfile == profile);
    return 0;
}
