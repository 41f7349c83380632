// The settings file in Windows INI form: read into memory once, changed key by key, and
// written back whole, keeping every line the program does not know.
#pragma once

#include "vcl/textfile.h"

#include <QHash>
#include <QString>
#include <vector>

// Reading follows the Windows profile rules: section and key names are compared without
// regard to case, blanks around names and values do not count, the first of two sections
// or keys of the same name is the one that counts, lines starting with ';' or '#' are
// comments, and a key present with an empty value reads as empty (only a missing key gives
// the default).
//
// Writing changes the document in memory: an existing key is replaced where it stands; a new
// key goes to the end of its section, and a new section to the end of the file. All other
// lines stay as they were. The document remembers which keys it changed: UpdateFile reads the
// file again, under a lock, applies only those changes to it and writes it back, so what other
// copies of the program or a text editor wrote meanwhile stays.
//
// The file keeps its line ends (CR LF or LF, whichever its first line uses); a new file gets
// CR LF, as INI files have on Windows. Each line is read as UTF-8 when it is valid UTF-8 and
// as Latin-1 otherwise, so one line in an old code page does not garble the others; a line
// nothing was written to is written back byte for byte as the file had it, a written one in
// UTF-8.
class TIniFile {
public:
    // Reads the file at fileName when it exists; otherwise starts with an empty document.
    explicit TIniFile(const QString& fileName);

    const QString& FileName() const { return fileName_; }
    // From now on the document is written to fileName, where nothing is yet: the default
    // settings read at a first start become the operator's own file, comments and all.
    void UseFileName(const QString& fileName);

    // True when something is at the path but could not be read as a settings file: over the
    // size limit, no regular file (a folder, FIFO, device, a link to nothing) or unreadable.
    // The document then starts empty and UpdateFile refuses to write, so the unread file is
    // not replaced. ReadStatus says which; Missing (no file yet) is no failure.
    bool ReadFailed() const { return readFailed_; }
    FileReadStatus ReadStatus() const { return readStatus_; }

    QString ReadString(const QString& section, const QString& key,
                       const QString& defaultValue) const;
    // A change to the key, saved by the next UpdateFile. Writing the value the file had when
    // this document last read or saved it is no change.
    void WriteString(const QString& section, const QString& key, const QString& value);
    // The value a program uses for a key the file did not have: saved only where the file
    // still lacks the key, so a value written meanwhile by another copy is not replaced by a
    // default. Once this document has read or saved the key, the same as WriteString.
    void WriteDefault(const QString& section, const QString& key, const QString& value);

    bool SectionExists(const QString& section) const;
    bool ValueExists(const QString& section, const QString& key) const;

    // Reads the file again under a lock, applies this document's changes to what it holds now,
    // writes the result to a temporary file beside it and renames it over the old one. Where
    // there is no file, the whole document is written. On failure returns false, the old file
    // stays as it was, the changes are kept for the next attempt, and the reason is in
    // LastError().
    [[nodiscard]] bool UpdateFile();
    const QString& LastError() const { return lastError_; }

private:
    enum class LineKind { Other, Section, Key };
    struct Line {
        QString text; // the line as it reads, without its line end
        // The line's bytes as the file has them, its line end included; empty for a line the
        // program made or changed, which is written as UTF-8.
        QByteArray bytes;
        LineKind kind = LineKind::Other;
        QString name;  // section or key name, blanks removed
        QString value; // key value, blanks removed
    };

    // The lines of one file and where to find its sections and keys.
    struct Document {
        QString lineEnd;
        std::vector<Line> lines;
        QHash<QString, int> sectionAt; // case-folded section name -> header line
        QHash<QString, int> keyAt;     // case-folded section name, '\n', key name -> key line

        void Parse(const QByteArray& bytes);
        QByteArray Bytes() const;
        // Where the first section of each name starts, and where the first key of each name
        // lies in it: the settings hold a few hundred keys, read one by one at every start.
        void IndexLines();
        // A line went in at index: every line from there on moved down by one.
        void LineInserted(int index);
        // Index of the header of the first section of that name, or -1.
        int FindSection(const QString& section) const;
        // Index one past the last line of the section whose header is at sectionIndex.
        int SectionEnd(int sectionIndex) const;
        // Index of the first key of that name in the section at sectionIndex, or -1.
        int FindKey(int sectionIndex, const QString& key) const;
        // The line of the key that reading finds, or null.
        const Line* Find(const QString& section, const QString& key) const;
        void Write(const QString& section, const QString& key, const QString& value);
    };

    // One key this document changed, as it is to be written over the file.
    struct Change {
        QString id; // as KeyId gives it
        QString section;
        QString key;
        QString value;
        bool onlyIfMissing = false;
    };

    static Line ParseLine(const QString& text, QByteArray bytes = {});
    void Record(const QString& section, const QString& key, const QString& value,
                bool onlyIfMissing);
    // What this document knows the file to hold: every key of the first section of each name.
    void RememberKeys();

    QString fileName_;
    Document doc_;
    // Key id -> the value the file had when this document last read or saved it.
    QHash<QString, QString> known_;
    std::vector<Change> changes_; // in the order of their first write
    FileReadStatus readStatus_ = FileReadStatus::Missing;
    bool readFailed_ = false;
    QString readError_;
    QString lastError_;
};
