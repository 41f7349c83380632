// A file's bytes written whole and read back whole, for tests of what the program keeps on disk.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <gtest/gtest.h>

#include <string>

// Replaces the file with exactly `bytes`; a failed check when it cannot.
inline void WriteBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size()) << path.toStdString();
}

inline void WriteBytes(const std::string& path, const QByteArray& bytes) {
    WriteBytes(QString::fromStdString(path), bytes);
}

// The whole file; "<missing>" when it cannot be read, which no file of a test holds.
inline QByteArray ReadBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

inline QByteArray ReadBytes(const std::string& path) {
    return ReadBytes(QString::fromStdString(path));
}
