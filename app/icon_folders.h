// The listing of the icon folders, kept between presses: listed once, and again only when a
// folder changes, so showing a channel never has to read a directory.
#pragma once

#include <QObject>
#include <QStringList>

class QFileSystemWatcher;

class IconFolders : public QObject {
    Q_OBJECT
public:
    // `roots` are the folders below which `folder` ("Icons/") is looked up, in order.
    IconFolders(QStringList roots, QString folder, QObject* parent = nullptr);

    // The .bmp files of the icon folders, each name once, sorted as a sorted list box sorts
    // (without regard to case). Listed here only if nothing has been listed yet.
    const QStringList& Files();
    // Lists now unless already listed: for a moment when nobody waits for the window.
    void Prepare();
    // Counts the listings made, so whoever fills a list box from Files() knows when to refill.
    int Generation() const { return generation_; }

signals:
    // A folder changed and the listing was made again.
    void Changed();

private:
    void List();
    void Watch();

    QStringList roots_;
    QString folder_;
    QStringList files_;
    bool listed_ = false;
    int generation_ = 0;
    QFileSystemWatcher* watcher_ = nullptr;
};

class TComboBox;

// Makes `list` offer every icon of `icons`, and `current` as well when no file of that name is
// there, with `current` selected. The list is filled again only when the listing has changed
// since it was last filled, so showing a channel costs the same with ten icons or a thousand.
void ShowIconChoice(TComboBox* list, IconFolders& icons, const QString& current);
