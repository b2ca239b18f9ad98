#include "window/message_markup.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <string>
#include <vector>

#include "settings/open_failure.h"

namespace {

const std::string kCommand = shell::JoinSerialGroupCommand();
// A report as the window's box gets it, with a blank line after the first.
const std::string kReport =
    "cannot open COM2 (/tmp/<b>reader</b> &amp;): Permission denied\n"
    "\n"
    "the device belongs to the group dialout: join it (" +
    kCommand +
    "), then log out and in again\n"
    "settings from /home/me/norq.ini\n"
    "serial devices present (a device path for [Ports] in norq.ini):\n"
    "  /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 (/dev/ttyUSB0): FTDI FT232R USB UART\n";

// The lines of markup laid out as a label lays it out, width pixels wide.
std::vector<std::string> LaidOut(const QString& markup, int width) {
  QTextDocument document;
  document.setDefaultFont(QFont(QStringLiteral("Liberation Sans"), 10));
  document.setHtml(markup);
  document.setTextWidth(width);
  document.size();  // lays it out
  std::vector<std::string> lines;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
    for (int i = 0; i < block.layout()->lineCount(); ++i) {
      const QTextLine line = block.layout()->lineAt(i);
      lines.push_back(block.text().mid(line.textStart(), line.textLength()).toStdString());
    }
  return lines;
}

// What the box shows, as text: every line as it was, with its indent, and
// markup in it shown as written; the blank line is a gap.
TEST(MessageMarkup, ShowsEachLineAsItIs) {
  QTextDocument document;
  document.setHtml(shell::MessageMarkup(kReport, {kCommand}));
  std::string expected = kReport;
  expected.erase(expected.find("\n\n"), 1);
  expected.pop_back();
  EXPECT_EQ(document.toPlainText().toStdString(), expected);
}

// However narrow the box, the command stays on one line, where a plain
// word wrap breaks it at its hyphen at some width; the other lines wrap.
TEST(MessageMarkup, KeepsTheCommandOnOneLineAtAnyWidth) {
  const QString markup = shell::MessageMarkup(kReport, {kCommand});
  bool wrapped = false;
  for (int width = 150; width <= 900; width += 2) {
    const std::vector<std::string> lines = LaidOut(markup, width);
    int whole = 0;
    for (const std::string& line : lines) whole += line.find(kCommand) != std::string::npos;
    EXPECT_EQ(whole, 1) << width << " pixels wide";
    wrapped = wrapped || lines.size() > 5;
  }
  EXPECT_TRUE(wrapped) << "the other lines never wrapped, so the widths tried show nothing";
}

}  // namespace
