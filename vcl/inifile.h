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
// lines stay as they were. UpdateFile then writes the whole document at once.
//
// The file keeps its line ends (CR LF or LF, whichever its first line uses); a new file gets
// CR LF, as INI files have on Windows. It is read as UTF-8 or, when not valid UTF-8, as
// Latin-1, and written as UTF-8.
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
    void WriteString(const QString& section, const QString& key, const QString& value);

    bool SectionExists(const QString& section) const;
    bool ValueExists(const QString& section, const QString& key) const;

    // Writes the document to a temporary file beside the settings file and renames it over
    // the old one. On failure returns false, the old file stays as it was, and the reason is
    // in LastError().
    [[nodiscard]] bool UpdateFile();
    const QString& LastError() const { return lastError_; }

private:
    enum class LineKind { Other, Section, Key };
    struct Line {
        QString text; // the line as it stands in the file, without its line end
        LineKind kind = LineKind::Other;
        QString name;  // section or key name, blanks removed
        QString value; // key value, blanks removed
    };

    static Line ParseLine(const QString& text);
    // Where the first section of each name starts, and where the first key of each name lies
    // in it: the settings hold a few hundred keys, read one by one at every start.
    void IndexLines();
    // A line went in at index: every line from there on moved down by one.
    void LineInserted(int index);
    // Index of the header of the first section of that name, or -1.
    int FindSection(const QString& section) const;
    // Index one past the last line of the section whose header is at sectionIndex.
    int SectionEnd(int sectionIndex) const;
    // Index of the first key of that name in the section at sectionIndex, or -1.
    int FindKey(int sectionIndex, const QString& key) const;

    QString fileName_;
    QString lineEnd_;
    std::vector<Line> lines_;
    QHash<QString, int> sectionAt_; // case-folded section name -> header line
    QHash<QString, int> keyAt_;     // case-folded section name, '\n', key name -> key line
    FileReadStatus readStatus_ = FileReadStatus::Missing;
    bool readFailed_ = false;
    QString readError_;
    QString lastError_;
};
