/*
 * Builds the argument vector that starts one synchronisation and checks it beforehand. maySetClock
 * and programMaySetClock look for CAP_SYS_TIME in this process and on the program file, and the
 * caller derives elevated from their answers. syncCommand lays out the words for that choice;
 * syncRefusal, which needs the same elevated value, skips the elevating words and puts the rest
 * through the request parser.
 */
#include "app/sync_command.h"
#include "app/app_state.h"
#include "sync/sync_request.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <linux/capability.h>
#include <linux/xattr.h>
#include <string>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#ifndef ZORVEL_SYNC_RELATIVE
#define ZORVEL_SYNC_RELATIVE "../libexec/zorvel/zorvel-sync"
#endif
#ifndef ZORVEL_ELEVATE_COMMAND
#define ZORVEL_ELEVATE_COMMAND "pkexec"
#endif

const char *syncProgram = nullptr;
const char *elevateCommand = ZORVEL_ELEVATE_COMMAND;

namespace {

constexpr const char *no_modem = "none";
// pkexec starts a text agent of its own on a terminal it finds, unless told not to.
constexpr const char *no_text_agent = "--disable-internal-agent";
// Must match the number of words syncCommand puts in front when elevated, since syncRefusal skips
// exactly this many.
constexpr qsizetype elevate_words = 2; // the elevating command and that option

} // namespace

QByteArray syncProgramBeside(const QByteArray &folder) {
    // With the default relative path, /opt/z/bin gives /opt/z/libexec/zorvel/zorvel-sync. The ".."
    // is resolved in the text alone; whether the file exists is not looked at.
    return QFile::encodeName(
        QDir::cleanPath(QFile::decodeName(folder) + QLatin1Char('/') + QStringLiteral(ZORVEL_SYNC_RELATIVE)));
}

QByteArray syncProgramPath() {
    if (syncProgram != nullptr)
        return QByteArray(syncProgram);
    // Our own file, wherever we were started from and under whatever name:
    // an installed tree, a staged one or a build tree alike.
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return syncProgramBeside(QFile::encodeName(QFileInfo(self).path()));
}

bool programMaySetClock(const QByteArray &program) {
    struct vfs_ns_cap_data file {};
    const ssize_t size = getxattr(program.constData(), XATTR_NAME_CAPS, &file, sizeof file);
    // The cast keeps the comparison signed: getxattr returns -1 for a missing file or attribute,
    // which as an unsigned number would pass as large enough.
    if (size < static_cast<ssize_t>(XATTR_CAPS_SZ_2))
        return false;
    // The attribute is stored little-endian in 32-bit words; CAP_SYS_TIME is 25, so this tests bit
    // 25 of word 0.
    return (le32toh(file.data[CAP_SYS_TIME / 32].permitted) & (1u << (CAP_SYS_TIME % 32))) != 0;
}

bool maySetClock() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the call fills two elements, 64 capability bits in all, so a single struct
    // would be overrun.
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return geteuid() == 0;
    return (data[CAP_SYS_TIME / 32].effective & (1u << (CAP_SYS_TIME % 32))) != 0;
}

QList<QByteArray> syncCommand(bool elevated, int argc, char **argv, const char *modem) {
    QList<QByteArray> command;
    if (elevated)
        command << QByteArray(elevateCommand) << no_text_agent;
    command << syncProgramPath();
    command << "--hours=" + QByteArray::number(diffHour) << "--minutes=" + QByteArray::number(diffMinute);
    // Sent as an argument because pkexec does not hand our environment on.
    if (const char *tz = getenv("TZ"))
        command << QByteArray("--tz=") + tz;
    // Elevated, the channel is the machine's setting; only "no modem" is ours to say.
    const bool given = modem != nullptr && modem[0] != '\0';
    if (given && (!elevated || strcmp(modem, no_modem) == 0))
        command << QByteArray("--modem=") + modem;
    command << "--";
    for (int i = 0; i < argc && argv[i] != nullptr; ++i)
        command << QByteArray(argv[i]);
    return command;
}

QString syncRefusal(bool elevated, const QList<QByteArray> &command) {
    // Copies, because the parser takes writable strings; args must stay unresized while argv
    // points into it.
    std::vector<QByteArray> args(command.begin() + (elevated ? elevate_words : 0), command.end());
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (QByteArray &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    SyncRequest request;
    std::string reason;
    if (read_sync_request(static_cast<int>(args.size()), argv.data(), &request, &reason) &&
        sync_request_trusted(request, &reason))
        return QString();
    return QString::fromLocal8Bit(reason.c_str());
}
