/*
 * Builds the About dialog: a fixed-size, non-modal window of labels for the title, version,
 * notices, a web-address link and an envelope picture for mail. The link and the picture take
 * keyboard focus, and their events pass through the dialog's event filter. While one of them has
 * focus, the filter lights its background. A left click, Return, Enter or Space on it opens the
 * web address or the mail link through the desktop. All texts come from window::about and startup
 * constants and are set before every label is fitted, and each time the dialog is shown it moves
 * to a place computed from the main form's top-left corner.
 */
#include "ui/Aboutform.h"

#include "startup/StartupRules.h"
#include "ui/Fonts.h"
#include "window/About.h"

#include <QApplication>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QUrl>

namespace {

// Side of the square envelope picture and of its label, in pixels.
constexpr int MAIL_PICTURE_SIZE = 33;
constexpr int FOCUS_LIGHTER = 180; // percent
constexpr int TITLE_POINT_SIZE = 12;

// The parent takes ownership of the label; adjustSize fits it to its text at the given position.
QLabel* label(QWidget* parent, const char* name, const QString& text, int left, int top)
{
    auto* widget = new QLabel(text, parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->move(left, top);
    widget->adjustSize();
    return widget;
}

// An envelope, drawn so that the box needs no image file.
QPixmap mailPicture()
{
    QPixmap picture(MAIL_PICTURE_SIZE, MAIL_PICTURE_SIZE);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // Its centre lies at (16.5, 17), so the two flap lines from the top corners meet at (16.5,
    // 19).
    const QRectF envelope(2.5, 7.5, 28, 19);
    painter.setPen(QPen(QColor(0, 0, 128), 1.5));
    painter.setBrush(QColor(255, 250, 220));
    painter.drawRect(envelope);
    painter.drawLine(envelope.topLeft(), QPointF(envelope.center().x(), envelope.center().y() + 2));
    painter.drawLine(envelope.topRight(), QPointF(envelope.center().x(), envelope.center().y() + 2));
    return picture;
}

// The link and the picture take the keyboard focus and show it, as a button would.
void makeFocusable(QLabel* label)
{
    // StrongFocus lets both Tab and a click give focus.
    label->setFocusPolicy(Qt::StrongFocus);
    QPalette palette = label->palette();
    // Light enough for the navy link text on it.
    palette.setColor(QPalette::Window, QApplication::palette().color(QPalette::Highlight).lighter(FOCUS_LIGHTER));
    // The Window colour only shows while autoFillBackground is on, which eventFilter switches on
    // with focus and off again without it.
    label->setPalette(palette);
}

bool isActivation(const QEvent* event)
{
    // Only the left button's release activates, not its press.
    if (event->type() == QEvent::MouseButtonRelease)
        return static_cast<const QMouseEvent*>(event)->button() == Qt::LeftButton;
    if (event->type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
}

void openUrl(const QUrl& url)
{
    // The result is not checked: without a browser or mail program nothing happens.
    QDesktopServices::openUrl(url);
}

} // namespace

// m_mainForm is kept for placing the dialog each time it is shown.
TFormAbout::TFormAbout(QWidget* mainForm)
    : QDialog(mainForm, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_mainForm(mainForm)
{
    setObjectName(QStringLiteral("FormAbout"));
    installWindowFonts();
    setWindowTitle(QString::fromLatin1(window::about::WINDOW_TITLE));
    const QFont font = aboutFont();
    setFont(font);
    setModal(false);
    setFixedSize(CLIENT_WIDTH, CLIENT_HEIGHT);

    // The title starts empty and gets its text below, before all labels are fitted.
    LApplicationTitle = label(this, "LApplicationTitle", QString(), 25, 8);
    LApplicationTitle->setFont(boldFont(TITLE_POINT_SIZE));
    LVersion = label(this, "LVersion", QStringLiteral("Version:"), 25, 34);
    LVersionVal = label(this, "LVersionVal", QString(), 72, 34);
    LNotice1 = label(this, "LNotice1", QStringLiteral("Firmware upgrade tool for RS485 bus devices."), 25, 53);
    LNotice2 = label(this, "LNotice2", QStringLiteral("Use only with devices and firmware files you trust."), 25, 72);
    // Shows only the host part; the whole address becomes the accessible description.
    LWebAddress = label(this, "LWebAddress", QUrl(webAddress()).host(), 25, 106);
    QFont linkFont = font;
    linkFont.setUnderline(true);
    LWebAddress->setFont(linkFont);
    QPalette linkPalette = LWebAddress->palette();
    linkPalette.setColor(QPalette::WindowText, QColor(0, 0, 128));
    LWebAddress->setPalette(linkPalette);
    LWebAddress->setCursor(Qt::PointingHandCursor);
    // Sized again, since the underlined font can change the text's width.
    LWebAddress->adjustSize();
    LWebAddress->installEventFilter(this);
    LWebAddress->setAccessibleDescription(webAddress());
    makeFocusable(LWebAddress);

    ImageMail = new QLabel(this);
    ImageMail->setObjectName(QStringLiteral("ImageMail"));
    ImageMail->setGeometry(156, 96, MAIL_PICTURE_SIZE, MAIL_PICTURE_SIZE);
    ImageMail->setPixmap(mailPicture());
    ImageMail->setCursor(Qt::PointingHandCursor);
    ImageMail->setToolTip(mailAddress());
    ImageMail->setAccessibleName(mailAddress());
    ImageMail->setAlignment(Qt::AlignCenter);
    ImageMail->installEventFilter(this);
    makeFocusable(ImageMail);
    setTabOrder(LWebAddress, ImageMail);

    LVersionVal->setText(QString::fromLatin1(window::about::APPLICATION_VERSION));
    LVersionVal->adjustSize();
    LApplicationTitle->setText(QString::fromLatin1(startup::APPLICATION_NAME));
    // Fitting comes last, once every label holds its final text.
    for (QLabel* text : {LApplicationTitle, LVersion, LVersionVal, LNotice1, LNotice2, LWebAddress})
        fitLabel(text, text->text(), Overflow::Condense);
}

QString TFormAbout::webAddress()
{
    return QString::fromLatin1(window::about::WEB_ADDRESS);
}

QString TFormAbout::mailAddress()
{
    return QString::fromLatin1(window::about::MAIL_ADDRESS);
}

void TFormAbout::showEvent(QShowEvent* event)
{
    // Moved before the base class shows it.
    FormShow();
    QDialog::showEvent(event);
}

void TFormAbout::FormShow()
{
    // Without a main form the dialog stays where it is.
    if (!m_mainForm)
        return;
    const QPoint main = m_mainForm->frameGeometry().topLeft();
    const window::about::Position place = window::about::FormShowPosition(main.x(), main.y());
    move(place.left, place.top);
}

bool TFormAbout::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == LWebAddress || watched == ImageMail) &&
        (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        static_cast<QLabel*>(watched)->setAutoFillBackground(event->type() == QEvent::FocusIn);
    // A handled activation returns true so the label does not process it further; every other
    // event, focus included, goes on to QDialog.
    if (isActivation(event)) {
        if (watched == LWebAddress) {
            LWebAddressClick();
            return true;
        }
        if (watched == ImageMail) {
            ImageMailClick();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TFormAbout::LWebAddressClick()
{
    openUrl(QUrl(webAddress()));
}

void TFormAbout::ImageMailClick()
{
    // mailLink is already percent-encoded, and fromEncoded takes it as such.
    openUrl(QUrl::fromEncoded(QByteArray::fromStdString(window::about::mailLink())));
}
