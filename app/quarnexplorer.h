#ifndef QUARN_QUARNEXPLORER_H
#define QUARN_QUARNEXPLORER_H

#include "bobdata.h"
#include "bodtree.h"
#include "ui_quarnexplorer.h"

#include <QDir>
#include <QFileDialog>
#include <QMainWindow>
#include <QStandardItemModel>

#include <optional>

class QuarnExplorer : public QMainWindow
{
    Q_OBJECT

public:
    explicit QuarnExplorer(QWidget *parent = nullptr);
    ~QuarnExplorer() override;

    // The commands' working parts are public so that tests and the benchmark
    // driver run them without the dialogs.
    void ClearView();
    // The open and save commands after their dialogs. A failed open leaves
    // no archive; a save writes the pair all or nothing.
    bool OpenPair(const QString &bodName, const QString &bobName);
    bool SavePair(const QString &bodName, const QString &bobName);
    void BuildViewTree(const BodNode *node, const QModelIndex &parent);
    void ImportDir(const QString &path);
    // Returns how many children it appended for the directory, or -1 when the
    // import has to stop (an "ERROR: " line says why).
    int ImportChildren(const QDir &dir, QVector<BodEntry> &entries, QByteArray &data, int level = 1);
    void ExtractNode(const QString &path, const BodNode *node);

    Ui_QuarnExplorerClass ui;
    bool FileOpen;
    BodTree Tree;
    BobData Data;
    QStandardItemModel Model;

private slots:
    void OpenFile();
    void SaveFile();
    void CloseFile();
    void Import();
    void Extract();

private:
    // Every file and directory is chosen the same way; only the first of the
    // chosen names is used. Empty when the dialog was cancelled. Directory
    // dialogs set no accept mode.
    QString AskPath(const QString &title, QFileDialog::FileMode fileMode,
                    std::optional<QFileDialog::AcceptMode> acceptMode, const QString &nameFilter);
};

#endif
