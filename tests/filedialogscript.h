#ifndef QUARN_FILEDIALOGSCRIPT_H
#define QUARN_FILEDIALOGSCRIPT_H

#include <QApplication>
#include <QFileDialog>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

// Answers the modal file dialogs of one command, in order, from the event
// loop that each dialog's exec() runs. A dialog that comes when no answer is
// left is cancelled and recorded, so a test never hangs on it.
class FileDialogScript : public QObject
{
public:
    enum How {
        Choose,  // selectFile() and accept(), as a user would
        Cancel,  // reject()
        Force    // selectFile() and done(Accepted): returns a path accept() would refuse
    };

    struct Seen
    {
        QString title;
        QFileDialog::FileMode fileMode;
        QFileDialog::ViewMode viewMode;
        QFileDialog::AcceptMode acceptMode;
    };

    FileDialogScript &choose(const QString &path) { return add(Choose, path); }
    FileDialogScript &cancel() { return add(Cancel, QString()); }
    FileDialogScript &force(const QString &path) { return add(Force, path); }

    // Call right before triggering the action.
    void arm() { QTimer::singleShot(0, this, [this] { answer(); }); }

    QStringList titles() const
    {
        QStringList found;
        for (const Seen &s : seen)
            found << s.title;
        return found;
    }

    QList<Seen> seen;
    int refused = 0;

private:
    struct Answer
    {
        How how;
        QString path;
    };

    FileDialogScript &add(How how, const QString &path)
    {
        answers.append({how, path});
        return *this;
    }

    void answer()
    {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || dialog == last) {
            // The command has not shown its next dialog yet, or shows none.
            if (++waits < 2000)
                QTimer::singleShot(5, this, [this] { answer(); });
            return;
        }
        waits = 0;
        last = dialog;
        seen.append({dialog->windowTitle(), dialog->fileMode(), dialog->viewMode(), dialog->acceptMode()});
        const Answer next = answers.isEmpty() ? Answer{Cancel, QString()} : answers.takeFirst();
        if (next.how == Cancel) {
            QMetaObject::invokeMethod(dialog, "reject", Qt::DirectConnection);
        } else {
            dialog->selectFile(next.path);
            if (next.how == Choose)
                QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
            else
                QMetaObject::invokeMethod(dialog, "done", Qt::DirectConnection, Q_ARG(int, QDialog::Accepted));
            // A dialog that refused the path would wait for a user forever.
            if (dialog->isVisible()) {
                ++refused;
                QMetaObject::invokeMethod(dialog, "reject", Qt::DirectConnection);
            }
        }
        if (!answers.isEmpty())
            arm();
    }

    QList<Answer> answers;
    QPointer<QFileDialog> last;
    int waits = 0;
};

#endif
