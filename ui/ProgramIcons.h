// The pictures of the Program view: one per kind of node and per class of
// control, so that a Timer or a Frame looks like itself rather than like
// "any other control".
#pragma once

#include <QIcon>
#include <string_view>

namespace kovrel::ui {

enum class Pictogram {
  kProject,
  kForm,
  kModule,
  kClass,
  kUserControl,
  kPropertyPage,
  kDesigner,
  kGroup,  // "Declares", "Procedures", "Problems"
  kDeclare,
  kProcedure,
  kHandler,
  kProblem,
  kCommandButton,
  kLabel,
  kTextBox,
  kFrame,
  kCheckBox,
  kOptionButton,
  kComboBox,
  kListBox,
  kPictureBox,
  kImage,
  kTimer,
  kShape,
  kLine,
  kMenu,
  kScrollBar,
  kDriveListBox,
  kDirListBox,
  kFileListBox,
  kData,
  kOle,
  kActiveX,
  kOther,
};
inline constexpr int kPictogramCount = static_cast<int>(Pictogram::kOther) + 1;

/// The picture for a control's class ("CommandButton", "VB.Timer"), an
/// ActiveX control's ProgID ("MSComctlLib.ListView") or a GUID we cannot name.
Pictogram PictogramOfControl(std::string_view type);

/// The 16 x 16 picture, the same when selected; drawn anew on each call.
QIcon PictogramIcon(Pictogram pictogram);

}  // namespace kovrel::ui
