// The open panel for a configuration profile: only files with the extension
// "qirnaprofile", no directories; a path, or none when cancelled.
#include <string>

#include <QFileDialog>
#include <QFileInfo>

#include "client/tray/vpntray/native.h"

namespace qirna::vpntray {
namespace {

constexpr char kProfileExtension[] = "qirnaprofile";

thread_local std::string t_path;

bool IsProfileFile(const QString& path) {
  return QFileInfo(path).suffix().compare(QLatin1String(kProfileExtension), Qt::CaseInsensitive) ==
         0;
}

// Qt's dialog only hides other files; a name typed in would still be
// accepted. This panel refuses it, as an open panel restricted to one type
// does.
class ProfilePanel final : public QFileDialog {
 public:
  ProfilePanel() {
    setObjectName(QStringLiteral("profilePanel"));
    // Qt's own dialog everywhere, so that the type rule above holds.
    setOption(QFileDialog::DontUseNativeDialog);
    setLabelText(QFileDialog::Accept, QStringLiteral("Select a file..."));
    setFileMode(QFileDialog::ExistingFile);
    setNameFilter(QStringLiteral("Configuration profile (*.%1)").arg(kProfileExtension));
  }

  void accept() override {
    for (const QString& path : selectedFiles()) {
      // A directory typed in is entered, as the dialog does by itself.
      if (!QFileInfo(path).isDir() && !IsProfileFile(path)) return;
    }
    QFileDialog::accept();
  }
};

}  // namespace
}  // namespace qirna::vpntray

extern "C" const char* openFileDialog(void) {
  using namespace qirna::vpntray;
  // Not activated first: the panel comes up from a menu click.
  ProfilePanel panel;
  if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return nullptr;
  t_path = panel.selectedFiles().constFirst().toUtf8().toStdString();
  return t_path.c_str();
}
