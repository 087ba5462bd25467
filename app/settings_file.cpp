// The settings file beside the executable: "Server=" and "NetProfile=" lines,
// Latin-1.
#include "app/app_state.h"
#include "app/my_widget.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr qint64 piece_limit = 255; // characters per line piece; the rest is the next piece
// Qt's line reader counts a terminator in its limit, as fgets does.
constexpr qint64 reader_limit = piece_limit + 1;
constexpr QFile::Permissions new_file_permissions =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther; // 0644

QString settingsPath() {
    return QFile::decodeName(appDir) + QStringLiteral("/ezxzorvel.cfg");
}

void removeFirst(QString &line, QChar c) {
    const qsizetype at = line.indexOf(c);
    if (at >= 0)
        line.remove(at, 1);
}

// The '=' is looked for before the line ends are taken out, so a carriage
// return in front of it stays part of the key's length and spoils the key.
void applySettingsLine(QString line) {
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    removeFirst(line, QLatin1Char('\n'));
    removeFirst(line, QLatin1Char('\r'));
    removeFirst(line, QLatin1Char('\n'));
    removeFirst(line, QLatin1Char('\r'));
    if (equals <= 0)
        return;
    const QString key = line.left(equals);
    const QString value = line.mid(equals + 1);
    if (key == QLatin1String("Server"))
        ntpServer = value;
    else if (key == QLatin1String("NetProfile"))
        dataProfile = value;
}

// The file that is really replaced: the target of a symbolic link, so that
// the link itself survives the rename.
QString replacedPath(const QString &path) {
    const QFileInfo info(path);
    return info.isSymLink() ? info.symLinkTarget() : path;
}

bool finishWrite(QTemporaryFile &file) {
    return file.flush() && fsync(file.handle()) == 0 && file.error() == QFileDevice::NoError;
}

} // namespace

void MyWidget::loadCfg() {
    QFile file(settingsPath());
    if (!file.open(QIODevice::ReadOnly))
        return;
    while (!file.atEnd()) {
        const QByteArray piece = file.readLine(reader_limit);
        if (piece.isEmpty()) // a read error: nothing more will come
            break;
        applySettingsLine(QString::fromLatin1(piece));
    }
}

// The lines go to a new file beside the old one, which replaces it only once
// it is complete: a crash or a full disk half-way leaves the old values.
void MyWidget::saveCfg() {
    const QString path = replacedPath(settingsPath());
    const QFileInfo old(path);
    if (old.exists() && !old.isWritable())
        return;
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    if (!file.open())
        return;
    QString line = QStringLiteral("Server=") + ntpServer + QLatin1Char('\n');
    writeln(&file, &line);
    line = QStringLiteral("NetProfile=") + dataProfile + QLatin1Char('\n');
    writeln(&file, &line);
    if (!finishWrite(file))
        return;
    file.setPermissions(old.exists() ? old.permissions() : new_file_permissions);
    if (std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) == 0)
        file.setAutoRemove(false);
}

void MyWidget::writeln(QFile *file, QString *line) {
    const QByteArray bytes = line->toLatin1();
    file->write(bytes.constData(), line->length());
}
