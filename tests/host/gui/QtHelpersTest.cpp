// QtHelpers: silent setters, the remembered file dialogs (answered by an injected source, never a native
// dialog) and the icons drawn in code.

#include "host/gui/QtHelpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QLineEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <gtest/gtest.h>

#include <vector>

using namespace Ostrelan;

// Checks the helpers through effects a caller can observe: signal spies count what each widget
// emits, a lambda stands in for the user's reply to a dialog, and pixel counts judge the icons.
// Each test builds its own widgets, but the dialog test also touches state that outlives it,
// namely the stored settings and the installed answer source. It therefore clears its keys first
// and replaces the source at the end.
TEST(QtHelpers, SetSilentChangesTheValueWithoutAnySignal)
{
	QSpinBox spin;
	spin.setRange(0, 100);
	QSignalSpy spinSpy(&spin, &QSpinBox::valueChanged);
	QtHelpers::setSilent(&spin, 42);
	EXPECT_EQ(spin.value(), 42);
	EXPECT_EQ(spinSpy.count(), 0);

	QDoubleSpinBox real;
	// Must come before the value: a QDoubleSpinBox starts with a minimum of 0, so -2.5 would be
	// clamped to 0.
	real.setRange(-10, 10);
	real.setDecimals(3);
	QSignalSpy realSpy(&real, &QDoubleSpinBox::valueChanged);
	QtHelpers::setSilent(&real, -2.5);
	EXPECT_DOUBLE_EQ(real.value(), -2.5);
	EXPECT_EQ(realSpy.count(), 0);

	QCheckBox check;
	QSignalSpy toggled(&check, &QCheckBox::toggled), state(&check, &QCheckBox::stateChanged);
	QtHelpers::setSilent(&check, true);
	EXPECT_TRUE(check.isChecked());
	EXPECT_EQ(toggled.count() + state.count(), 0);

	QComboBox combo;
	// Filled before the spies exist, because the first item added to an empty combo box moves the
	// index from -1 to 0 and emits both signals.
	combo.addItems({"none", "FDK", "SART"});
	QSignalSpy indexSpy(&combo, &QComboBox::currentIndexChanged), textSpy(&combo, &QComboBox::currentTextChanged);
	QtHelpers::setSilent(&combo, 2);
	EXPECT_EQ(combo.currentText(), "SART");
	QtHelpers::setSilent(&combo, QString("FDK"));
	EXPECT_EQ(combo.currentIndex(), 1);
	// A text that matches no entry leaves the selection alone, so the index stays at 1 ("FDK").
	QtHelpers::setSilent(&combo, QString("unknown"));
	EXPECT_EQ(combo.currentIndex(), 1);
	EXPECT_EQ(indexSpy.count() + textSpy.count(), 0);

	QLineEdit edit;
	QSignalSpy edited(&edit, &QLineEdit::textChanged);
	QtHelpers::setSilent(&edit, "text");
	EXPECT_EQ(edit.text(), "text");
	EXPECT_EQ(edited.count(), 0);

	// The widgets still signal a change of their own afterwards.
	spin.setValue(7);
	EXPECT_EQ(spinSpy.count(), 1);
}

TEST(QtHelpers, DialogsReturnTheAnswerAndRememberItUnderTheirKey)
{
	std::vector<QtHelpers::DialogRequest> requests;
	QString answer;
	// Captures by reference, so assigning `answer` before a call sets the reply to that call, and
	// `requests` records what each dialog was asked.
	QtHelpers::setDialogAnswerSource([&](const QtHelpers::DialogRequest& r) {
		requests.push_back(r);
		return answer;
	});
	// QSettings persists between runs; a leftover value would make the first request start there
	// instead of at "".
	QSettings().remove("test/open");
	QSettings().remove("test/folder");

	answer = "/data/first.ost";
	EXPECT_EQ(QtHelpers::getOpenFilename(nullptr, "Open", "test/open", "*.ost"), "/data/first.ost");
	EXPECT_EQ(QSettings().value("test/open").toString(), "/data/first.ost");
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0].kind, QtHelpers::DialogKind::OpenFile);
	EXPECT_EQ(requests[0].start, "");
	EXPECT_EQ(requests[0].filter, "*.ost");

	// The next dialog of the key starts at the last choice; a cancel gives "" and keeps it.
	answer = "";
	EXPECT_EQ(QtHelpers::getOpenFilename(nullptr, "Open", "test/open"), "");
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[1].start, "/data/first.ost");
	EXPECT_EQ(QtHelpers::lastChoice("test/open"), "/data/first.ost");

	answer = "/out/saved.ost";
	// Shares its key with the open dialogs above, so the saved path replaces the remembered one.
	EXPECT_EQ(QtHelpers::getSaveFilename(nullptr, "Save", "test/open"), "/out/saved.ost");
	EXPECT_EQ(requests.back().kind, QtHelpers::DialogKind::SaveFile);
	EXPECT_EQ(QtHelpers::lastChoice("test/open"), "/out/saved.ost");

	answer = "/results";
	EXPECT_EQ(QtHelpers::getExistingDirectory(nullptr, "Folder", "test/folder"), "/results");
	EXPECT_EQ(requests.back().kind, QtHelpers::DialogKind::Directory);
	EXPECT_EQ(QSettings().value("test/folder").toString(), "/results");
	// Keys are independent.
	EXPECT_EQ(QtHelpers::lastChoice("test/open"), "/out/saved.ost");
	// The lambda refers to locals of this test and must not stay installed after they are gone.
	QtHelpers::setDialogAnswerSource({});
}

TEST(QtHelpers, StandInIconsAreDrawnAtEverySize)
{
	for (const char* name : {"ButtonReload", "ButtonClear", "MeshTranslate", "MeshRotate", "IconRemove"})
	{
		const QIcon icon = QtHelpers::generateMultiSizeIcon(name);
		ASSERT_FALSE(icon.isNull()) << name;
		const QList<QSize> sizes = icon.availableSizes();
		EXPECT_EQ(sizes.size(), 5) << name;
		for (int s : {16, 64})
		{
			const QImage image = icon.pixmap(s, s).toImage();
			int drawn = 0;
			for (int y = 0; y < image.height(); ++y)
				for (int x = 0; x < image.width(); ++x)
					drawn += qAlpha(image.pixel(x, y)) > 0;
			// Between the bounds lies a real drawing: at size 16, 17 to 255 touched pixels pass,
			// while a blank image (0) or a fully covered one (256) fails.
			EXPECT_GT(drawn, s) << name << " at " << s;
			EXPECT_LT(drawn, s * s) << name << " at " << s;
		}
	}
	EXPECT_TRUE(QtHelpers::generateMultiSizeIcon("NoSuchIcon").isNull());
}
