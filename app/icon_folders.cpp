// The icon folders' listing and the watch that keeps it current.
#include "app/icon_folders.h"

#include "vcl/controls.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

#include <algorithm>

namespace {

// Changes come in bursts (a copy of many icons): list once the burst is over.
constexpr int kSettleMs = 100;

// What a list box was last filled with: the listing's generation, and the one name added
// because no file has it.
const char* const kGenerationProperty = "iconGeneration";
const char* const kExtraProperty = "iconExtra";

} // namespace

IconFolders::IconFolders(QStringList roots, QString folder, QObject* parent)
    : QObject(parent), roots_(std::move(roots)), folder_(std::move(folder)) {}

const QStringList& IconFolders::Files() {
    if (!listed_)
        List();
    return files_;
}

void IconFolders::Prepare() {
    if (!listed_)
        List();
}

void IconFolders::List() {
    QStringList names;
    for (const QString& root : roots_) {
        const QDir icons(root + "/" + folder_);
        for (const QString& name : icons.entryList({"*.bmp"}, QDir::Files | QDir::Readable))
            if (!names.contains(name))
                names << name;
    }
    // The order a sorted list box gives names added one by one: without regard to case, equal
    // names in the order they came.
    std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    files_ = std::move(names);
    listed_ = true;
    ++generation_;
    Watch();
}

void IconFolders::Watch() {
    if (!watcher_) {
        watcher_ = new QFileSystemWatcher(this);
        auto* settle = new QTimer(this);
        settle->setSingleShot(true);
        settle->setInterval(kSettleMs);
        connect(watcher_, &QFileSystemWatcher::directoryChanged, settle,
                qOverload<>(&QTimer::start));
        connect(settle, &QTimer::timeout, this, [this] {
            List();
            emit Changed();
        });
    }
    // The icon folders, and the roots too, so a folder made later is seen.
    QStringList paths;
    for (const QString& root : roots_) {
        const QString icons = QDir(root).filePath(folder_);
        for (const QString& path : {root, icons})
            if (QFileInfo(path).isDir())
                paths << QFileInfo(path).absoluteFilePath();
    }
    const QStringList watched = watcher_->directories();
    QStringList added;
    for (const QString& path : paths)
        if (!watched.contains(path) && !added.contains(path))
            added << path;
    if (!added.isEmpty())
        watcher_->addPaths(added);
}

void ShowIconChoice(TComboBox* list, IconFolders& icons, const QString& current) {
    const QStringList& files = icons.Files();
    const QVariant filled = list->property(kGenerationProperty);
    if (!filled.isValid() || filled.toInt() != icons.Generation()) {
        list->ClearItems();
        // In one go, already in the list box's order: adding them one by one in sorted order
        // costs a comparison with every item before.
        list->addItems(files);
        list->setProperty(kGenerationProperty, icons.Generation());
        list->setProperty(kExtraProperty, QVariant());
    }
    const QVariant extra = list->property(kExtraProperty);
    if (extra.isValid() && extra.toString() != current) {
        list->removeItem(
            list->findText(extra.toString(), Qt::MatchExactly | Qt::MatchCaseSensitive));
        list->setProperty(kExtraProperty, QVariant());
    }
    int at = list->findText(current, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (at < 0) {
        list->AddItem(current);
        list->setProperty(kExtraProperty, current);
        at = list->findText(current, Qt::MatchExactly | Qt::MatchCaseSensitive);
    }
    list->SetItemIndex(at);
}
