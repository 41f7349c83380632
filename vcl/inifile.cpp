#include "vcl/inifile.h"

#include "vcl/textfile.h"

#include <QStringList>

namespace {

const QString kCrLf = QStringLiteral("\r\n");
const QString kLf = QStringLiteral("\n");

// Names are compared without regard to case, as the profile functions do.
QString Folded(const QString& name) {
    return name.toCaseFolded();
}

// The first of two sections or keys of one name is the one that counts.
void AddFirst(QHash<QString, int>& index, const QString& name, int line) {
    if (!index.contains(name))
        index.insert(name, line);
}

QString KeyId(const QString& foldedSection, const QString& key) {
    return foldedSection + QLatin1Char('\n') + Folded(key);
}

// A value must stay on its own line, or it would turn into keys and sections of its own.
QString OneLine(QString value) {
    value.replace(QLatin1Char('\r'), QLatin1Char(' '));
    value.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return value;
}

} // namespace

TIniFile::TIniFile(const QString& fileName) : fileName_(fileName), lineEnd_(kCrLf) {
    const TextFileRead file = ReadTextFile(fileName_);
    readStatus_ = file.status;
    if (file.status == FileReadStatus::Missing)
        return;
    if (!file.ok) {
        // Too large, not a regular file, or unreadable: whatever it holds is the operator's,
        // and a save of what the program guessed would destroy it.
        readFailed_ = true;
        readError_ = file.error;
        lastError_ = file.error;
        return;
    }
    const QString& text = file.text;
    const qsizetype firstLf = text.indexOf(QLatin1Char('\n'));
    if (firstLf >= 0)
        lineEnd_ = (firstLf > 0 && text[firstLf - 1] == QLatin1Char('\r')) ? kCrLf : kLf;

    QStringList rows = text.split(QLatin1Char('\n'));
    // A final line end leaves one empty piece behind; it is not a line of the file.
    if (!rows.isEmpty() && rows.last().isEmpty())
        rows.removeLast();
    lines_.reserve(rows.size());
    for (QString& row : rows) {
        if (row.endsWith(QLatin1Char('\r')))
            row.chop(1);
        lines_.push_back(ParseLine(row));
    }
    IndexLines();
}

void TIniFile::IndexLines() {
    sectionAt_.clear();
    keyAt_.clear();
    QString section;    // folded name of the section the lines belong to
    bool first = false; // whether that section is the first of its name: only it counts
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Line& line = lines_[i];
        const int at = static_cast<int>(i);
        if (line.kind == LineKind::Section) {
            section = Folded(line.name);
            first = !sectionAt_.contains(section);
            if (first)
                sectionAt_.insert(section, at);
        } else if (line.kind == LineKind::Key && first) {
            AddFirst(keyAt_, KeyId(section, line.name), at);
        }
    }
}

void TIniFile::LineInserted(int index) {
    for (int& at : sectionAt_)
        if (at >= index)
            ++at;
    for (int& at : keyAt_)
        if (at >= index)
            ++at;
}

TIniFile::Line TIniFile::ParseLine(const QString& text) {
    Line line;
    line.text = text;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char(';')) ||
        trimmed.startsWith(QLatin1Char('#')))
        return line;
    if (trimmed.startsWith(QLatin1Char('['))) {
        const qsizetype close = trimmed.indexOf(QLatin1Char(']'));
        line.kind = LineKind::Section;
        line.name = trimmed.mid(1, close < 0 ? -1 : close - 1).trimmed();
        return line;
    }
    const qsizetype equals = trimmed.indexOf(QLatin1Char('='));
    if (equals <= 0)
        return line;
    line.name = trimmed.left(equals).trimmed();
    if (line.name.isEmpty())
        return line;
    line.kind = LineKind::Key;
    line.value = trimmed.mid(equals + 1).trimmed();
    return line;
}

int TIniFile::FindSection(const QString& section) const {
    return sectionAt_.value(Folded(section.trimmed()), -1);
}

int TIniFile::SectionEnd(int sectionIndex) const {
    size_t i = static_cast<size_t>(sectionIndex) + 1;
    while (i < lines_.size() && lines_[i].kind != LineKind::Section)
        ++i;
    return static_cast<int>(i);
}

int TIniFile::FindKey(int sectionIndex, const QString& key) const {
    const QString name = key.trimmed();
    const QString section = Folded(lines_[static_cast<size_t>(sectionIndex)].name);
    if (sectionAt_.value(section, -1) == sectionIndex)
        return keyAt_.value(KeyId(section, name), -1);
    // A later section of a name the file already has: reading never looks there, so it is
    // not indexed, but a write still finds its own keys in it.
    const QString folded = Folded(name);
    const int end = SectionEnd(sectionIndex);
    for (int i = sectionIndex + 1; i < end; ++i) {
        const Line& line = lines_[static_cast<size_t>(i)];
        if (line.kind == LineKind::Key && Folded(line.name) == folded)
            return i;
    }
    return -1;
}

QString TIniFile::ReadString(const QString& section, const QString& key,
                             const QString& defaultValue) const {
    const int sectionIndex = FindSection(section);
    if (sectionIndex < 0)
        return defaultValue;
    const int keyIndex = FindKey(sectionIndex, key);
    if (keyIndex < 0)
        return defaultValue;
    return lines_[static_cast<size_t>(keyIndex)].value;
}

bool TIniFile::SectionExists(const QString& section) const {
    return FindSection(section) >= 0;
}

bool TIniFile::ValueExists(const QString& section, const QString& key) const {
    const int sectionIndex = FindSection(section);
    return sectionIndex >= 0 && FindKey(sectionIndex, key) >= 0;
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value) {
    const QString keyName = key.trimmed();
    const QString keyValue = OneLine(value).trimmed();
    int sectionIndex = FindSection(section);
    if (sectionIndex < 0) {
        // Keep sections apart by a blank line, as the file reads better that way.
        if (!lines_.empty() && !lines_.back().text.trimmed().isEmpty())
            lines_.push_back(ParseLine(QString()));
        lines_.push_back(ParseLine(QLatin1Char('[') + section.trimmed() + QLatin1Char(']')));
        sectionIndex = static_cast<int>(lines_.size()) - 1;
        AddFirst(sectionAt_, Folded(lines_.back().name), sectionIndex);
    }

    const int keyIndex = FindKey(sectionIndex, keyName);
    if (keyIndex >= 0) {
        // Keep the key's spelling as the file has it; only the value changes.
        Line& line = lines_[static_cast<size_t>(keyIndex)];
        line = ParseLine(line.name + QLatin1Char('=') + keyValue);
        return;
    }

    // A new key goes after the section's last non-blank line, so the blank lines that
    // separate it from the next section stay where they are.
    int insertAt = SectionEnd(sectionIndex);
    while (insertAt > sectionIndex + 1 &&
           lines_[static_cast<size_t>(insertAt - 1)].text.trimmed().isEmpty())
        --insertAt;
    lines_.insert(lines_.begin() + insertAt, ParseLine(keyName + QLatin1Char('=') + keyValue));
    LineInserted(insertAt);
    const Line& added = lines_[static_cast<size_t>(insertAt)];
    if (added.kind == LineKind::Section) {
        // A key name that reads back as a section header splits the section: index anew.
        IndexLines();
        return;
    }
    const QString header = Folded(lines_[static_cast<size_t>(sectionIndex)].name);
    if (added.kind == LineKind::Key && sectionAt_.value(header, -1) == sectionIndex)
        AddFirst(keyAt_, KeyId(header, added.name), insertAt);
}

void TIniFile::UseFileName(const QString& fileName) {
    fileName_ = fileName;
    // Nothing of the new file was left unread: there is none yet.
    readStatus_ = FileReadStatus::Missing;
    readFailed_ = false;
    readError_.clear();
    lastError_.clear();
}

bool TIniFile::UpdateFile() {
    if (readFailed_) {
        lastError_ = QStringLiteral("%1 could not be read (%2); not replacing it")
                         .arg(fileName_, readError_);
        return false;
    }
    QStringList text;
    text.reserve(static_cast<qsizetype>(lines_.size()));
    for (const Line& line : lines_)
        text.append(line.text);
    lastError_.clear();
    return SaveLinesAtomically(fileName_, text, lineEnd_, &lastError_);
}
