#include "ui/HelpTab.h"

#include "platform/Desktop.h"
#include "ui/FormControls.h"
#include "ui/ResizeLayout.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QMouseEvent>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace pelvanto::ui {

namespace {

struct HelpLine
{
    const char* name;
    const char* text;
    int top; // designed top, in the tab control's coordinates
    int width;
    int height; // designed height: the least the label keeps
};

constexpr int LabelLeft = 8;

// Questions and answers, top to bottom.
constexpr HelpLine HelpLines[] = {
    {"标签5", "1.软件支持什么帐号使用？", 66, 262, 20},
    {"标签6",
     "答：使用中国站旺旺，可以直接聊天；使用国际站旺旺需加好友好，需把不指定选项勾选上，聊天时出现框框。", 88,
     262, 58},
    {"标签3", "2.为什么登陆了旺还不能选择旺旺？", 150, 262, 20},
    {"标签4", "答：点一下你电脑登陆的旺旺个人资料即可，或者打开一个聊天窗口。", 172, 262, 40},
    {"标签7", "3.如何获取店铺？", 216, 222, 20},
    {"标签8", "答：单击获取店铺，即可。", 238, 222, 20},
    {"标签9", "4.如何联系获取到的新店客户？", 262, 262, 20},
    {"标签10", "答：双击对方旺旺，或者打开N个。", 284, 262, 20},
    {"标签11", "5.一次能提取多少个旺旺？", 308, 262, 20},
    {"标签12", "答：一次最好只提取20个以下（全部在线），一次最大可以提取50个（在线离线都有）。", 330, 262,
     58},
    {"标签13", "6.如何复制旺旺、店铺链接？", 392, 262, 20},
    {"标签14", "答：右键单击旺旺选择复制类型。", 414, 262, 20},
    {"标签15", "7.为什么不能打开软件？", 438, 262, 20},
    {"标签16", "答：打开软件首先需要电脑有网络，IE浏览器可以打开", 460, 222, 40},
};

// The site link's designed size; it widens for a host name that needs more.
constexpr int SiteLinkWidth = 136;
constexpr int SiteLinkHeight = 24;

QFont PixelFont(const QFont& base, int pixels, bool bold)
{
    QFont font = base;
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// The box of the last line of a word-wrapped label, in the label's coordinates: its left and top,
// and as wide as the text on it. The lines are broken as QLabel paints plain text
// (QPainter::drawText with Qt::TextWordWrap): each line starts on a whole pixel, with the font's
// leading between lines.
QRectF LastLineOf(const QLabel& label)
{
    const QRect area = label.contentsRect();
    QTextLayout layout(label.text(), label.font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    const qreal leading = QFontMetricsF(label.font()).leading();
    qreal top = -leading;
    QRectF last(area.topLeft(), QSizeF());
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(area.width());
        top = std::ceil(top + leading);
        last = QRectF(area.left(), area.top() + top, line.naturalTextWidth(), line.height());
        top += line.height();
    }
    layout.endLayout();
    return last;
}

} // namespace

HelpTab::HelpTab(const QString& siteHost, platform::Desktop& desktop, QWidget* parent)
    : QWidget(parent), m_desktop(desktop)
{
    m_title = form::Label(this, QStringLiteral("标签2"), QStringLiteral("软件使用帮助"), LabelLeft,
                          30 - TabPageTop, 262, 28);
    for (const HelpLine& line : HelpLines) {
        QLabel* label = form::Label(this, QString::fromUtf8(line.name), QString::fromUtf8(line.text),
                                    LabelLeft, line.top - TabPageTop, line.width, line.height);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        m_lines.append(label);
    }

    // A QLabel paints no background of its own, so the text behind shows through.
    m_siteLink =
        form::Label(this, QStringLiteral("透明标签1"), siteHost, 0, 0, SiteLinkWidth, SiteLinkHeight);
    m_siteLink->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_siteLink->setCursor(Qt::PointingHandCursor);
    m_siteLink->installEventFilter(this);
    layOut();
}

void HelpTab::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange)
        layOut();
    QWidget::changeEvent(event);
}

// Fonts from the tab's own (so from the program's), then places from the fonts.
void HelpTab::layOut()
{
    m_title->setFont(PixelFont(font(), 20, true));
    const QFont textFont = PixelFont(font(), 14, false);

    int moved = 0; // how far the labels from here on sit below their designed places
    for (int i = 0; i < m_lines.size(); ++i) {
        QLabel* label = m_lines[i];
        label->setFont(textFont);
        const HelpLine& line = HelpLines[i];
        const int height = std::max(line.height, label->heightForWidth(line.width));
        label->setGeometry(LabelLeft, line.top - TabPageTop + moved, line.width, height);
        moved += height - line.height;
    }

    // The help texts form a column as wide as the widest of them; the link reads on from the last
    // answer as long as it ends inside that column.
    int columnRight = 0;
    for (const QLabel* label : std::as_const(m_lines))
        columnRight = std::max(columnRight, label->geometry().right());
    QLabel* answer = m_lines.last();
    m_siteLink->setFont(textFont);
    const int textWidth = std::ceil(QFontMetricsF(textFont).horizontalAdvance(m_siteLink->text()));
    const QSize size(std::max(SiteLinkWidth, textWidth), SiteLinkHeight);
    const QRectF last = LastLineOf(*answer);
    const int end = std::ceil(last.right());
    QPoint at;
    if (answer->x() + end + textWidth <= columnRight + 1)
        at = QPoint(end, int(last.top())); // on the same line, right after it
    else
        at = QPoint(answer->contentsRect().left(), int(std::ceil(last.bottom()))); // on a line of its own
    m_siteLink->setGeometry(QRect(answer->mapToParent(at), size));
}

bool HelpTab::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_siteLink && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && m_siteLink->rect().contains(mouse->position().toPoint())) {
            openSite();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void HelpTab::openSite()
{
#if defined(Q_OS_WIN)
    m_desktop.startProgram(QStringLiteral("C:\\Program Files\\Internet Explorer\\iexplore.exe"),
                           m_siteLink->text());
#else
    // No Internet Explorer here: the default browser stands in for it.
    m_desktop.openInDefaultBrowser(m_siteLink->text());
#endif
}

} // namespace pelvanto::ui
