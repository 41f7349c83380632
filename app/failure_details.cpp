// The details of a failure: the text the status line cuts short, whole, with the command a
// permission failure asks for spelled out for the user who runs the program.
#include "app/failure_details.h"

#include <QRegularExpression>

#include <pwd.h>
#include <unistd.h>

namespace {

// What the port's failure text asks of a user it cannot name; see OpenFailureText.
const QRegularExpression& GroupCommandPattern() {
    static const QRegularExpression pattern(QStringLiteral("sudo usermod -aG (\\S+) \\$USER"));
    return pattern;
}

} // namespace

QString CurrentUserName() {
    // The account of the real user id, not $USER, which a sudo or su shell may leave behind.
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    QByteArray buffer(size > 0 ? static_cast<int>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), static_cast<std::size_t>(buffer.size()),
                     &found) == 0 &&
        found && found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    return qEnvironmentVariable("USER");
}

QString GroupAccessCommand(const QString& group, const QString& user) {
    return QStringLiteral("sudo usermod -aG %1 %2").arg(group, user);
}

QString FailureDetails(const QString& text, const QString& user) {
    const QRegularExpressionMatch match = GroupCommandPattern().match(text);
    if (!match.hasMatch() || user.isEmpty())
        return text;
    const QString command = GroupAccessCommand(match.captured(1), user);
    QString whole = text;
    whole.replace(match.capturedStart(), match.capturedLength(), command);
    return whole + QStringLiteral("\n\nTo be allowed to open the port, run in a terminal:\n\n"
                                  "    %1\n\n"
                                  "then log out and in again: a new group applies only to a new "
                                  "session.")
                       .arg(command);
}
