// The prompts' accessory views, loaded from the Designer forms "Login" and
// "Identity". The outlets are weak: the fields belong to the view, and once
// a dialog that adopted the view is gone they read null.
#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QWidget>

namespace qirna::vpntray {

class AccessoryViewController {
 public:
  AccessoryViewController(const AccessoryViewController&) = delete;
  AccessoryViewController& operator=(const AccessoryViewController&) = delete;
  // Deletes the view unless a dialog adopted it.
  virtual ~AccessoryViewController();

  QWidget* view() const { return view_; }
  // The view itself or the first widget in it whose "tag" is `tag`.
  QWidget* viewWithTag(int tag) const;

 protected:
  AccessoryViewController() : view_(new QWidget) {}

 private:
  QPointer<QWidget> view_;
};

// "Login": username and password.
class LoginAccessoryViewController final : public AccessoryViewController {
 public:
  LoginAccessoryViewController();
  QPointer<QLineEdit> usernameField;
  QPointer<QLineEdit> passwordField;
};

// "Identity": the password of the client identity.
class IdentityAccessoryViewController final : public AccessoryViewController {
 public:
  IdentityAccessoryViewController();
  QPointer<QLineEdit> passwordField;
};

}  // namespace qirna::vpntray
