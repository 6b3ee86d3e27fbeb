// How the window shows text it does not control: file names, captions and
// log lines that may hold any character, and entries too long for their room.
#pragma once

#include <QString>

class QAbstractItemView;
class QEvent;

namespace kovrel::vcl {

/// Text as one visible line. Control characters show as their Unicode
/// pictures (U+2400 and on), and the characters that break a line without
/// being controls below U+0020 show as symbols: U+0085 as U+2424, U+2028 as
/// U+21B5, U+2029 as U+00B6. A POSIX file name may hold any of them, and
/// each would otherwise forge a line of the log or of a caption.
QString VisibleLine(QString text);

/// Answers a tool-tip event on view's viewport: the full text of the entry
/// under the mouse when the entry is shown cut (elided, or running past the
/// visible part of the view), no tip otherwise. Returns true when event was
/// a tool-tip event.
bool ShowCutTextHint(QAbstractItemView* view, QEvent* event);

}  // namespace kovrel::vcl
