#include "vcl/inifile.h"

#include "vcl/textfile.h"

#include <QStringDecoder>
#include <QStringList>

#include <algorithm>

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

QString SectionId(const QString& section) {
    return Folded(section.trimmed());
}

// A value must stay on its own line, or it would turn into keys and sections of its own.
QString OneLine(QString value) {
    value.replace(QLatin1Char('\r'), QLatin1Char(' '));
    value.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return value;
}

// One line on its own: UTF-8 where it is valid, otherwise Latin-1, which maps every byte, so
// a name an older copy wrote in an 8-bit code page reads as it was meant and costs no other
// line its characters.
QString Decoded(QByteArrayView bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return QString::fromLatin1(bytes);
    return text;
}

} // namespace

TIniFile::TIniFile(const QString& fileName) : fileName_(fileName) {
    doc_.lineEnd = kCrLf;
    const FileBytes file = ReadRegularFile(fileName_, kMaxTextFileSize);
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
    doc_.Parse(file.bytes);
    RememberKeys();
}

void TIniFile::Document::Parse(const QByteArray& bytes) {
    lines.clear();
    lineEnd = kCrLf;
    qsizetype start = 0;
    while (start < bytes.size()) {
        const qsizetype lf = bytes.indexOf('\n', start);
        const qsizetype end = lf < 0 ? bytes.size() : lf + 1;
        QByteArray raw = bytes.mid(start, end - start);
        QByteArrayView content(raw);
        if (content.endsWith('\n'))
            content.chop(1);
        if (content.endsWith('\r'))
            content.chop(1);
        if (start == 0) {
            if (raw.endsWith('\n'))
                lineEnd = raw.endsWith("\r\n") ? kCrLf : kLf;
            // A byte-order mark is no part of the first line's text; its bytes stay.
            if (content.startsWith("\xEF\xBB\xBF"))
                content = content.sliced(3);
        }
        QString text = Decoded(content); // before raw, which content views, is moved
        lines.push_back(ParseLine(text, std::move(raw)));
        start = end;
    }
    IndexLines();
}

QByteArray TIniFile::Document::Bytes() const {
    const QByteArray end = lineEnd.toUtf8();
    QByteArray bytes;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (line.bytes.isEmpty()) {
            bytes += line.text.toUtf8();
            bytes += end;
            continue;
        }
        bytes += line.bytes;
        // A last line without its line end gets one once another line follows it.
        if (!line.bytes.endsWith('\n') && i + 1 < lines.size())
            bytes += end;
    }
    return bytes;
}

void TIniFile::Document::IndexLines() {
    sectionAt.clear();
    keyAt.clear();
    QString section;    // folded name of the section the lines belong to
    bool first = false; // whether that section is the first of its name: only it counts
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        const int at = static_cast<int>(i);
        if (line.kind == LineKind::Section) {
            section = Folded(line.name);
            first = !sectionAt.contains(section);
            if (first)
                sectionAt.insert(section, at);
        } else if (line.kind == LineKind::Key && first) {
            AddFirst(keyAt, KeyId(section, line.name), at);
        }
    }
}

void TIniFile::Document::LineInserted(int index) {
    for (int& at : sectionAt)
        if (at >= index)
            ++at;
    for (int& at : keyAt)
        if (at >= index)
            ++at;
}

TIniFile::Line TIniFile::ParseLine(const QString& text, QByteArray bytes) {
    Line line;
    line.text = text;
    line.bytes = std::move(bytes);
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

int TIniFile::Document::FindSection(const QString& section) const {
    return sectionAt.value(SectionId(section), -1);
}

int TIniFile::Document::SectionEnd(int sectionIndex) const {
    size_t i = static_cast<size_t>(sectionIndex) + 1;
    while (i < lines.size() && lines[i].kind != LineKind::Section)
        ++i;
    return static_cast<int>(i);
}

int TIniFile::Document::FindKey(int sectionIndex, const QString& key) const {
    const QString name = key.trimmed();
    const QString section = Folded(lines[static_cast<size_t>(sectionIndex)].name);
    if (sectionAt.value(section, -1) == sectionIndex)
        return keyAt.value(KeyId(section, name), -1);
    // A later section of a name the file already has: reading never looks there, so it is
    // not indexed, but a write still finds its own keys in it.
    const QString folded = Folded(name);
    const int end = SectionEnd(sectionIndex);
    for (int i = sectionIndex + 1; i < end; ++i) {
        const Line& line = lines[static_cast<size_t>(i)];
        if (line.kind == LineKind::Key && Folded(line.name) == folded)
            return i;
    }
    return -1;
}

const TIniFile::Line* TIniFile::Document::Find(const QString& section, const QString& key) const {
    const int sectionIndex = FindSection(section);
    if (sectionIndex < 0)
        return nullptr;
    const int keyIndex = FindKey(sectionIndex, key);
    if (keyIndex < 0)
        return nullptr;
    return &lines[static_cast<size_t>(keyIndex)];
}

QString TIniFile::ReadString(const QString& section, const QString& key,
                             const QString& defaultValue) const {
    const Line* line = doc_.Find(section, key);
    return line ? line->value : defaultValue;
}

bool TIniFile::SectionExists(const QString& section) const {
    return doc_.FindSection(section) >= 0;
}

bool TIniFile::ValueExists(const QString& section, const QString& key) const {
    return doc_.Find(section, key) != nullptr;
}

void TIniFile::Document::Write(const QString& section, const QString& keyName,
                               const QString& keyValue) {
    int sectionIndex = FindSection(section);
    if (sectionIndex < 0) {
        // Keep sections apart by a blank line, as the file reads better that way.
        if (!lines.empty() && !lines.back().text.trimmed().isEmpty())
            lines.push_back(ParseLine(QString()));
        lines.push_back(ParseLine(QLatin1Char('[') + section.trimmed() + QLatin1Char(']')));
        sectionIndex = static_cast<int>(lines.size()) - 1;
        AddFirst(sectionAt, Folded(lines.back().name), sectionIndex);
    }

    const int keyIndex = FindKey(sectionIndex, keyName);
    if (keyIndex >= 0) {
        Line& line = lines[static_cast<size_t>(keyIndex)];
        // The same value leaves the line as the file has it, blanks and bytes and all.
        if (line.value == keyValue)
            return;
        // Keep the key's spelling as the file has it; only the value changes.
        line = ParseLine(line.name + QLatin1Char('=') + keyValue);
        return;
    }

    // A new key goes after the section's last non-blank line, so the blank lines that
    // separate it from the next section stay where they are.
    int insertAt = SectionEnd(sectionIndex);
    while (insertAt > sectionIndex + 1 &&
           lines[static_cast<size_t>(insertAt - 1)].text.trimmed().isEmpty())
        --insertAt;
    lines.insert(lines.begin() + insertAt, ParseLine(keyName + QLatin1Char('=') + keyValue));
    LineInserted(insertAt);
    const Line& added = lines[static_cast<size_t>(insertAt)];
    if (added.kind == LineKind::Section) {
        // A key name that reads back as a section header splits the section: index anew.
        IndexLines();
        return;
    }
    const QString header = Folded(lines[static_cast<size_t>(sectionIndex)].name);
    if (added.kind == LineKind::Key && sectionAt.value(header, -1) == sectionIndex)
        AddFirst(keyAt, KeyId(header, added.name), insertAt);
}

void TIniFile::RememberKeys() {
    known_.clear();
    for (auto at = doc_.keyAt.cbegin(); at != doc_.keyAt.cend(); ++at)
        known_.insert(at.key(), doc_.lines[static_cast<size_t>(at.value())].value);
}

void TIniFile::Record(const QString& section, const QString& key, const QString& value,
                      bool onlyIfMissing) {
    const QString id = KeyId(SectionId(section), key);
    const auto change = std::find_if(changes_.begin(), changes_.end(),
                                     [&id](const Change& c) { return c.id == id; });
    const auto known = known_.constFind(id);
    if (known != known_.cend() && *known == value) {
        // Back to what the file had: nothing of this key is to be written.
        if (change != changes_.end())
            changes_.erase(change);
        return;
    }
    if (change != changes_.end()) {
        change->value = value;
        change->onlyIfMissing = onlyIfMissing;
        return;
    }
    changes_.push_back({id, section, key, value, onlyIfMissing});
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value) {
    const QString keyName = key.trimmed();
    const QString keyValue = OneLine(value).trimmed();
    doc_.Write(section, keyName, keyValue);
    Record(section, keyName, keyValue, false);
}

void TIniFile::WriteDefault(const QString& section, const QString& key, const QString& value) {
    const QString keyName = key.trimmed();
    if (known_.contains(KeyId(SectionId(section), keyName))) {
        WriteString(section, keyName, value);
        return;
    }
    const QString keyValue = OneLine(value).trimmed();
    doc_.Write(section, keyName, keyValue);
    Record(section, keyName, keyValue, true);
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
    lastError_.clear();
    QString target;
    if (!ResolveSaveTarget(fileName_, &target, &lastError_))
        return false;
    // Read, changed and replaced while no other copy of the program does the same: each
    // writes its own changes over what the other wrote.
    const FileLock lock(target);
    const FileBytes file = ReadRegularFile(target, kMaxTextFileSize);
    Document now;
    if (file.status == FileReadStatus::Read) {
        now.Parse(file.bytes);
        if (changes_.empty()) {
            // Nothing of this document's to write: the file stays as whoever wrote it left it.
            doc_ = std::move(now);
            return true;
        }
        for (const Change& change : changes_)
            if (!change.onlyIfMissing || !now.Find(change.section, change.key))
                now.Write(change.section, change.key, change.value);
    } else if (file.status == FileReadStatus::Missing) {
        // A new file, or one removed since: all of this document.
        now = doc_;
    } else {
        lastError_ = QStringLiteral("%1 could not be read (%2); not replacing it")
                         .arg(fileName_, file.error);
        return false;
    }
    if (!SaveBytesAtomically(target, now.Bytes(), &lastError_))
        return false;

    if (file.status == FileReadStatus::Missing) {
        doc_ = std::move(now);
        RememberKeys();
    } else {
        // What this document wrote is what it knows the file to hold; a default that was not
        // written, because the file had a value, stays a default.
        for (const Change& change : changes_) {
            const Line* line = now.Find(change.section, change.key);
            if (line && line->value == change.value)
                known_.insert(change.id, change.value);
        }
        doc_ = std::move(now);
    }
    changes_.clear();
    return true;
}
