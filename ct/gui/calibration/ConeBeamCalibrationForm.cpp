/*
 * Builds the calibration panel's widgets in code: three tab pages above an output-folder row and a
 * run row, each widget with its object name, limits and starting value. setupUi runs the helpers
 * in a fixed order, and they pass work on through the form's members: a page and its layout must
 * exist before a helper adds rows to it, and each widget must exist before buddies, keyboard
 * order, texts and connections refer to it. Widgets are created without text, which retranslateUi
 * fills in at the end. Afterwards deviceParameterBox maps a number to one of the device parameter
 * check boxes.
 */
#include "ct/gui/calibration/ConeBeamCalibrationForm.h"

#include "ct/gui/calibration/PanelText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace Ostrelan::CT
{
	namespace
	{
		// Returns the pointer it was given with its own type, so a widget or layout can be
		// created, named and stored in a member in one expression.
		template <typename T>
		T* named(T* object, const char* name)
		{
			object->setObjectName(QString::fromLatin1(name));
			return object;
		}

		// Creates a number field whose setters must run in this order, because Qt rounds limits
		// and value to the decimals in force and clamps the value to the range in force. With Qt's
		// default range of 0 to 99.99, a value of 852 set before the range would end up as 99.99.
		QDoubleSpinBox* doubleBox(QWidget* parent, const char* name, double minimum, double maximum, double value,
			double step = 1.0, int decimals = 2)
		{
			auto* box = named(new QDoubleSpinBox(parent), name);
			// Comes first: at Qt's default of two decimals a minimum of 0.001 would be rounded to
			// 0 and a value of 0.0001 to 0 as well.
			box->setDecimals(decimals);
			box->setRange(minimum, maximum);
			box->setSingleStep(step);
			box->setValue(value);
			return box;
		}

		QSpinBox* intBox(QWidget* parent, const char* name, int minimum, int maximum, int value)
		{
			auto* box = named(new QSpinBox(parent), name);
			// Set before the value, since a new spin box accepts only 0 to 99 and would clamp
			// anything outside that.
			box->setRange(minimum, maximum);
			box->setValue(value);
			return box;
		}

		// The starting state is set before connectVisibilityAndEnabling makes its connections, so
		// it triggers none of them; a widget that depends on a box has to be given its matching
		// start state separately.
		QCheckBox* checkBox(QWidget* parent, const char* name, bool checked = false)
		{
			auto* box = named(new QCheckBox(parent), name);
			box->setChecked(checked);
			return box;
		}
	}

	// Must run once, on a panel that has no layout yet, and before any other use of the members.
	// Nothing created here is deleted by this code: the widgets and layouts end up in Qt's parent
	// tree below the panel and go with it.
	void ConeBeamCalibrationForm::setupUi(QWidget* panel)
	{
		// A name the caller has already given the panel is kept.
		if (panel->objectName().isEmpty())
			panel->setObjectName("ConeBeamCalibrationController");
		panel->resize(425, 779);
		verticalLayout = named(new QVBoxLayout(panel), "verticalLayout");
		// Created before the page helpers, which end by adding their page to it; the order of
		// those three calls is the order of the tabs.
		tab = named(new QTabWidget(panel), "tab");
		setupPointExtractionTab();
		setupPhantomTab();
		setupCalibrationTab();
		verticalLayout->addWidget(tab);
		// Called after the tab widget is in the panel's layout, so that the two rows land beneath
		// it.
		setupOutputAndRunRows(panel);
		setBuddies();
		setKeyboardTabOrder();

		// Needs all pages added, because the tab titles are set through each page's index in the
		// tab widget.
		retranslateUi(panel);
		connectVisibilityAndEnabling();
		tab->setCurrentIndex(0);
	}

	// Fills the page from top to bottom: the order of the calls that add to verticalLayout_2,
	// including those inside the two helpers, decides what stands where. The order in which the
	// widgets are created has no effect on their place.
	void ConeBeamCalibrationForm::setupPointExtractionTab()
	{
		// Starts without a parent; addTab at the end hands it to the tab widget. The same holds
		// for the other two pages.
		tabPointExtraction = named(new QWidget(), "tabPointExtraction");
		verticalLayout_2 = named(new QVBoxLayout(tabPointExtraction), "verticalLayout_2");
		gridLayout_4 = named(new QGridLayout(), "gridLayout_4");
		doubleSpinBoxMinDiameter = doubleBox(tabPointExtraction, "doubleSpinBoxMinDiameter", 1, 100, 3);
		doubleSpinBoxMaxDiameter = doubleBox(tabPointExtraction, "doubleSpinBoxMaxDiameter", 1, 100, 15);
		label_24 = named(new QLabel(tabPointExtraction), "label_24");
		label_23 = named(new QLabel(tabPointExtraction), "label_23");
		label_25 = named(new QLabel(tabPointExtraction), "label_25");
		label_21 = named(new QLabel(tabPointExtraction), "label_21");
		// Each grid row holds the label in column 0, its field in column 1 and the unit in column
		// 2.
		gridLayout_4->addWidget(label_23, 0, 0);
		gridLayout_4->addWidget(doubleSpinBoxMinDiameter, 0, 1);
		gridLayout_4->addWidget(label_24, 0, 2);
		gridLayout_4->addWidget(label_21, 1, 0);
		gridLayout_4->addWidget(doubleSpinBoxMaxDiameter, 1, 1);
		gridLayout_4->addWidget(label_25, 1, 2);
		verticalLayout_2->addLayout(gridLayout_4);

		checkBoxAdvancedSettings = checkBox(tabPointExtraction, "checkBoxAdvancedSettings");
		verticalLayout_2->addWidget(checkBoxAdvancedSettings);
		// The helper appends its container to verticalLayout_2 itself, so calling it here puts the
		// advanced settings directly under the box that shows and hides them.
		setupAdvancedSettings();

		checkBoxJoinTracks = checkBox(tabPointExtraction, "checkBoxJoinTracks");
		checkBoxContrastEnhancement = checkBox(tabPointExtraction, "checkBoxContrastEnhancement");
		verticalLayout_2->addWidget(checkBoxJoinTracks);
		verticalLayout_2->addWidget(checkBoxContrastEnhancement);

		setupPointButtonRows();
		// The expanding spacer takes up spare height, which keeps the rows together at the top
		// when the panel grows.
		verticalLayout_2->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
		// The title stays empty until retranslateUi sets it.
		tab->addTab(tabPointExtraction, QString());
	}

	// Puts all advanced fields into one container widget, so that showing or hiding that single
	// widget covers them all. Needs tabPointExtraction as parent and verticalLayout_2 as the
	// layout it appends to.
	void ConeBeamCalibrationForm::setupAdvancedSettings()
	{
		widgetAdvancedSettings = named(new QWidget(tabPointExtraction), "widgetAdvancedSettings");
		gridLayout_2 = named(new QGridLayout(widgetAdvancedSettings), "gridLayout_2");
		label_44 = named(new QLabel(widgetAdvancedSettings), "label_44");
		label_39 = named(new QLabel(widgetAdvancedSettings), "label_39");
		label_43 = named(new QLabel(widgetAdvancedSettings), "label_43");
		// Needs widgetAdvancedSettings as its parent, so it cannot run earlier. It only builds the
		// ellipse container; this method places it in the grid below, which therefore has to come
		// later.
		setupEllipseSettings();
		doubleSpinBoxIsoThreshold = doubleBox(widgetAdvancedSettings, "doubleSpinBoxIsoThreshold", 0, 1, 0.9, 0.1);
		checkBoxMirrorElpsPoints = checkBox(widgetAdvancedSettings, "checkBoxMirrorElpsPoints");
		spinBoxPointTolerance = intBox(widgetAdvancedSettings, "spinBoxPointTolerance", 1, 99, 4);
		label_42 = named(new QLabel(widgetAdvancedSettings), "label_42");
		checkBoxCheckConvexity = checkBox(widgetAdvancedSettings, "checkBoxCheckConvexity");
		doubleSpinBoxGradientThreshold =
			doubleBox(widgetAdvancedSettings, "doubleSpinBoxGradientThreshold", 0, 1, 0.2, 0.1);
		label_22 = named(new QLabel(widgetAdvancedSettings), "label_22");
		spinBoxMinTrackLength = intBox(widgetAdvancedSettings, "spinBoxMinTrackLength", 1, 10000, 2);
		label_6 = named(new QLabel(widgetAdvancedSettings), "label_6");
		label_45 = named(new QLabel(widgetAdvancedSettings), "label_45");
		label_20 = named(new QLabel(widgetAdvancedSettings), "label_20");
		spinBoxMatchingThreshold = intBox(widgetAdvancedSettings, "spinBoxMatchingThreshold", 1, 100, 20);
		// A field with decimals in spite of its spinBox prefix: it starts at 0.05 and moves by
		// 0.01, so code reading it must not treat it as an integer field.
		spinBoxPointContrast = doubleBox(widgetAdvancedSettings, "spinBoxPointContrast", 0, 100, 0.05, 0.01);
		// Uses the default step of 1.0: from 1.2 one step up gives 2.2, one down gives 0.2, and a
		// further one stops at the minimum of 0.
		doubleSpinBoxRadiusThreshold = doubleBox(widgetAdvancedSettings, "doubleSpinBoxRadiusThreshold", 0, 99.99, 1.2);
		label_7 = named(new QLabel(widgetAdvancedSettings), "label_7");
		gridLayout_2->addWidget(label_6, 0, 0);
		gridLayout_2->addWidget(spinBoxPointContrast, 0, 1);
		gridLayout_2->addWidget(label_22, 1, 0);
		gridLayout_2->addWidget(doubleSpinBoxGradientThreshold, 1, 1);
		gridLayout_2->addWidget(label_20, 2, 0);
		gridLayout_2->addWidget(doubleSpinBoxIsoThreshold, 2, 1);
		gridLayout_2->addWidget(label_7, 3, 0);
		gridLayout_2->addWidget(doubleSpinBoxRadiusThreshold, 3, 1);
		gridLayout_2->addWidget(label_39, 4, 0);
		gridLayout_2->addWidget(spinBoxMinTrackLength, 4, 1);
		gridLayout_2->addWidget(label_42, 5, 0);
		gridLayout_2->addWidget(spinBoxMatchingThreshold, 5, 1);
		gridLayout_2->addWidget(label_43, 5, 2);
		gridLayout_2->addWidget(label_44, 6, 0);
		gridLayout_2->addWidget(spinBoxPointTolerance, 6, 1);
		gridLayout_2->addWidget(label_45, 6, 2);
		// The last two numbers are row and column span: this box covers columns 1 and 2, the
		// mirror box below covers 0 and 1, and the ellipse container all three.
		gridLayout_2->addWidget(checkBoxCheckConvexity, 8, 1, 1, 2);
		gridLayout_2->addWidget(checkBoxMirrorElpsPoints, 9, 0, 1, 2);
		gridLayout_2->addWidget(widgetEllipseSettings, 10, 0, 1, 3);
		verticalLayout_2->addWidget(widgetAdvancedSettings);
	}

	// Builds a container of its own inside the advanced settings, so that it can be hidden
	// separately. Each row pairs a check box with the distance field that the box enables.
	void ConeBeamCalibrationForm::setupEllipseSettings()
	{
		widgetEllipseSettings = named(new QWidget(widgetAdvancedSettings), "widgetEllipseSettings");
		advancedEllipseSettings = named(new QGridLayout(widgetEllipseSettings), "advancedEllipseSettings");
		checkBoxDelPoints = checkBox(widgetEllipseSettings, "checkBoxDelPoints");
		// Six decimals are needed to hold the start value: with the usual two, 0.0001 would be
		// rounded to 0. The step is still 1.0, so one step up gives 1.0001 and finer changes have
		// to be typed.
		doubleSpinBoxDelPointsMaxDist =
			doubleBox(widgetEllipseSettings, "doubleSpinBoxDelPointsMaxDist", 0, 99.99, 0.0001, 1.0, 6);
		// Matches the unchecked box beside it. The connection made later reacts only to a change,
		// so without this line the field would be open for input until the box had been toggled
		// twice.
		doubleSpinBoxDelPointsMaxDist->setEnabled(false);
		checkBoxDuplPoints = checkBox(widgetEllipseSettings, "checkBoxDuplPoints");
		// With one decimal Qt rounds the upper limit as well, so the 99.99 given here takes effect
		// as 100.0.
		doubleSpinBoxDuplPointsMaxDist =
			doubleBox(widgetEllipseSettings, "doubleSpinBoxDuplPointsMaxDist", 0, 99.99, 0.5, 1.0, 1);
		doubleSpinBoxDuplPointsMaxDist->setEnabled(false);
		advancedEllipseSettings->addWidget(checkBoxDelPoints, 0, 0);
		advancedEllipseSettings->addWidget(doubleSpinBoxDelPointsMaxDist, 0, 1);
		advancedEllipseSettings->addWidget(checkBoxDuplPoints, 1, 0);
		advancedEllipseSettings->addWidget(doubleSpinBoxDuplPointsMaxDist, 1, 1);
	}

	// Appends four rows of buttons to the extraction page. Each row layout starts without a parent
	// and is taken over by verticalLayout_2 when it is added.
	void ConeBeamCalibrationForm::setupPointButtonRows()
	{
		horizontalLayout_7 = named(new QHBoxLayout(), "horizontalLayout_7");
		pushButtonExtractCurrent = named(new QPushButton(tabPointExtraction), "pushButtonExtractCurrent");
		pushButtonExtractAll = named(new QPushButton(tabPointExtraction), "pushButtonExtractAll");
		horizontalLayout_7->addWidget(pushButtonExtractCurrent);
		horizontalLayout_7->addWidget(pushButtonExtractAll);
		verticalLayout_2->addLayout(horizontalLayout_7);
		horizontalLayout = named(new QHBoxLayout(), "horizontalLayout");
		pushButtonTrackPoints = named(new QPushButton(tabPointExtraction), "pushButtonTrackPoints");
		pushButtonJoinTracks = named(new QPushButton(tabPointExtraction), "pushButtonJoinTracks");
		horizontalLayout->addWidget(pushButtonTrackPoints);
		horizontalLayout->addWidget(pushButtonJoinTracks);
		verticalLayout_2->addLayout(horizontalLayout);
		horizontalLayout_2 = named(new QHBoxLayout(), "horizontalLayout_2");
		pushButtonShowAllPoints = named(new QPushButton(tabPointExtraction), "pushButtonShowAllPoints");
		// Checkable, as is the point editor button below: they stay pressed and so carry an on/off
		// state that can be passed to a slot taking a bool, such as onShowAllPoints.
		pushButtonShowAllPoints->setCheckable(true);
		pushButtonShowPointEditor = named(new QPushButton(tabPointExtraction), "pushButtonShowPointEditor");
		pushButtonShowPointEditor->setCheckable(true);
		horizontalLayout_2->addWidget(pushButtonShowAllPoints);
		horizontalLayout_2->addWidget(pushButtonShowPointEditor);
		verticalLayout_2->addLayout(horizontalLayout_2);
		horizontalLayout_9 = named(new QHBoxLayout(), "horizontalLayout_9");
		pushButtonClearPoints = named(new QPushButton(tabPointExtraction), "pushButtonClearPoints");
		pushButtonLoadPoints = named(new QPushButton(tabPointExtraction), "pushButtonLoadPoints");
		pushButtonSavePoints = named(new QPushButton(tabPointExtraction), "pushButtonSavePoints");
		horizontalLayout_9->addWidget(pushButtonClearPoints);
		horizontalLayout_9->addWidget(pushButtonLoadPoints);
		horizontalLayout_9->addWidget(pushButtonSavePoints);
		verticalLayout_2->addLayout(horizontalLayout_9);
	}

	// Builds the page with the stored configurations on top, the dimensions of the phantom below
	// and the choice of a custom phantom last.
	void ConeBeamCalibrationForm::setupPhantomTab()
	{
		tabPhantom = named(new QWidget(), "tabPhantom");
		verticalLayout_4 = named(new QVBoxLayout(tabPhantom), "verticalLayout_4");
		comboBoxPhantomConfiguration = named(new QComboBox(tabPhantom), "comboBoxPhantomConfiguration");
		// The user can type a name that is not in the list. Under Qt's default insert policy,
		// pressing Return also appends the typed text as a new entry.
		comboBoxPhantomConfiguration->setEditable(true);
		verticalLayout_4->addWidget(comboBoxPhantomConfiguration);
		horizontalLayout_4 = named(new QHBoxLayout(), "horizontalLayout_4");
		// The expanding spacer comes before the buttons and so pushes them to the right edge.
		horizontalLayout_4->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
		pushButtonSavePhantom = named(new QPushButton(tabPhantom), "pushButtonSavePhantom");
		pushButtonDeletePhantom = named(new QPushButton(tabPhantom), "pushButtonDeletePhantom");
		horizontalLayout_4->addWidget(pushButtonSavePhantom);
		horizontalLayout_4->addWidget(pushButtonDeletePhantom);
		verticalLayout_4->addLayout(horizontalLayout_4);
		gridLayout = named(new QGridLayout(), "gridLayout");
		label_18 = named(new QLabel(tabPhantom), "label_18");
		label = named(new QLabel(tabPhantom), "label");
		label_4 = named(new QLabel(tabPhantom), "label_4");
		label_3 = named(new QLabel(tabPhantom), "label_3");
		label_5 = named(new QLabel(tabPhantom), "label_5");
		label_17 = named(new QLabel(tabPhantom), "label_17");
		label_16 = named(new QLabel(tabPhantom), "label_16");
		spinBoxPhantomSpheres = intBox(tabPhantom, "spinBoxPhantomSpheres", 5, 1000, 8);
		// Height and angle steps accept both signs, whereas the diameter starts at 1 and can be
		// neither zero nor negative.
		doubleSpinBoxPhantomDeltaHeight = doubleBox(tabPhantom, "doubleSpinBoxPhantomDeltaHeight", -100, 100, 5, 0.1);
		doubleSpinBoxPhantomDeltaAngle = doubleBox(tabPhantom, "doubleSpinBoxPhantomDeltaAngle", -360, 360, 45);
		doubleSpinBoxPhantomDiameter = doubleBox(tabPhantom, "doubleSpinBoxPhantomDiameter", 1, 10000, 100);
		gridLayout->addWidget(label, 1, 0);
		gridLayout->addWidget(spinBoxPhantomSpheres, 1, 1);
		gridLayout->addWidget(label_4, 2, 0);
		gridLayout->addWidget(doubleSpinBoxPhantomDeltaHeight, 2, 1);
		gridLayout->addWidget(label_18, 2, 2);
		gridLayout->addWidget(label_5, 3, 0);
		gridLayout->addWidget(doubleSpinBoxPhantomDeltaAngle, 3, 1);
		gridLayout->addWidget(label_17, 3, 2);
		gridLayout->addWidget(label_3, 4, 0);
		gridLayout->addWidget(doubleSpinBoxPhantomDiameter, 4, 1);
		gridLayout->addWidget(label_16, 4, 2);
		verticalLayout_4->addLayout(gridLayout);
		checkBoxPhantomDoubleHelix = checkBox(tabPhantom, "checkBoxPhantomDoubleHelix");
		checkBoxPhantomCircular = checkBox(tabPhantom, "checkBoxPhantomCircular");
		verticalLayout_4->addWidget(checkBoxPhantomDoubleHelix);
		verticalLayout_4->addWidget(checkBoxPhantomCircular);
		horizontalLayout_5 = named(new QHBoxLayout(), "horizontalLayout_5");
		checkBoxCustomPhantom = checkBox(tabPhantom, "checkBoxCustomPhantom");
		pushButtonLoadPhantom = named(new QPushButton(tabPhantom), "pushButtonLoadPhantom");
		// Disabled to match the unchecked Custom box. The form itself makes no connection between
		// the two, so changing this state is left to the form's user.
		pushButtonLoadPhantom->setEnabled(false);
		horizontalLayout_5->addWidget(checkBoxCustomPhantom);
		horizontalLayout_5->addWidget(pushButtonLoadPhantom);
		verticalLayout_4->addLayout(horizontalLayout_5);
		verticalLayout_4->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
		tab->addTab(tabPhantom, QString());
	}

	// Builds the page in display order; the device parameter group comes first because its helper
	// appends to verticalLayout_5, which must already exist.
	void ConeBeamCalibrationForm::setupCalibrationTab()
	{
		tabCalibration = named(new QWidget(), "tabCalibration");
		verticalLayout_5 = named(new QVBoxLayout(tabCalibration), "verticalLayout_5");
		setupDeviceParameterGroup();
		// Starts checked, which agrees with the group box above being enabled when created;
		// changing this default means setting the group's enabled state too.
		checkBoxAlignMatricesToDevPars = checkBox(tabCalibration, "checkBoxAlignMatricesToDevPars", true);
		checkBoxOptimizePoints = checkBox(tabCalibration, "checkBoxOptimizePoints", true);
		verticalLayout_5->addWidget(checkBoxAlignMatricesToDevPars);
		verticalLayout_5->addWidget(checkBoxOptimizePoints);
		horizontalLayout_3 = named(new QHBoxLayout(), "horizontalLayout_3");
		checkBoxFixedSourcePatientDistance = checkBox(tabCalibration, "checkBoxFixedSourcePatientDistance");
		doubleSpinBoxFixedSourcePatientDistance =
			doubleBox(tabCalibration, "doubleSpinBoxFixedSourcePatientDistance", 1, 100000, 852);
		horizontalLayout_3->addWidget(checkBoxFixedSourcePatientDistance);
		horizontalLayout_3->addWidget(doubleSpinBoxFixedSourcePatientDistance);
		verticalLayout_5->addLayout(horizontalLayout_3);
		horizontalLayout_8 = named(new QHBoxLayout(), "horizontalLayout_8");
		label_40 = named(new QLabel(tabCalibration), "label_40");
		// The minimum stays above zero and needs the third decimal. Stepping down from 0.1 gives
		// 0.05 and then stops at 0.001 instead of reaching 0.
		doubleSpinBoxPixelSize = doubleBox(tabCalibration, "doubleSpinBoxPixelSize", 0.001, 1000, 0.1, 0.05, 3);
		label_41 = named(new QLabel(tabCalibration), "label_41");
		horizontalLayout_8->addWidget(label_40);
		horizontalLayout_8->addWidget(doubleSpinBoxPixelSize);
		horizontalLayout_8->addWidget(label_41);
		horizontalLayout_8->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
		verticalLayout_5->addLayout(horizontalLayout_8);
		pushButtonCalibrate = named(new QPushButton(tabCalibration), "pushButtonCalibrate");
		verticalLayout_5->addWidget(pushButtonCalibrate);
		verticalLayout_5->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
		tab->addTab(tabCalibration, QString());
	}

	// Creates one check box for each device parameter and lays them out in two columns. All start
	// checked except Tilt and Detector Offset X.
	void ConeBeamCalibrationForm::setupDeviceParameterGroup()
	{
		groupBoxOptimizeDeviceParameters = named(new QGroupBox(tabCalibration), "groupBoxOptimizeDeviceParameters");
		gridLayout_6 = named(new QGridLayout(groupBoxOptimizeDeviceParameters), "gridLayout_6");
		QWidget* group = groupBoxOptimizeDeviceParameters;
		checkBoxAngleRange = checkBox(group, "checkBoxAngleRange", true);
		checkBoxDetShearX = checkBox(group, "checkBoxDetShearX", true);
		checkBoxReconRotY = checkBox(group, "checkBoxReconRotY", true);
		checkBoxSrcPatDist = checkBox(group, "checkBoxSrcPatDist", true);
		checkBoxTilt = checkBox(group, "checkBoxTilt", false);
		checkBoxReconOffsetX = checkBox(group, "checkBoxReconOffsetX", true);
		checkBoxSrcDetDist = checkBox(group, "checkBoxSrcDetDist", true);
		checkBoxAngleStart = checkBox(group, "checkBoxAngleStart", true);
		checkBoxReconOffsetY = checkBox(group, "checkBoxReconOffsetY", true);
		checkBoxReconRotX = checkBox(group, "checkBoxReconRotX", true);
		checkBoxReconOffsetZ = checkBox(group, "checkBoxReconOffsetZ", true);
		checkBoxDetRotation = checkBox(group, "checkBoxDetRotation", true);
		checkBoxDetOffsetX = checkBox(group, "checkBoxDetOffsetX", false);
		checkBoxDetShearY = checkBox(group, "checkBoxDetShearY", true);
		// These two arrays alone decide the place on screen. It differs from the numbering in
		// deviceParameterBox, so boxes can be moved here without changing their numbers.
		QCheckBox* column0[] = {checkBoxSrcDetDist, checkBoxSrcPatDist, checkBoxTilt, checkBoxAngleRange,
			checkBoxDetOffsetX, checkBoxDetRotation, checkBoxDetShearX};
		QCheckBox* column1[] = {checkBoxAngleStart, checkBoxReconOffsetX, checkBoxReconOffsetY, checkBoxReconOffsetZ,
			checkBoxReconRotX, checkBoxReconRotY, checkBoxDetShearY};
		// The bound is written out, so both arrays must keep exactly seven entries; a new box
		// needs the bound and the array sizes changed together.
		for (int row = 0; row < 7; ++row)
		{
			// Rows are shifted by one, which puts the first pair in row 1 and leaves row 0 empty.
			gridLayout_6->addWidget(column0[row], row + 1, 0);
			gridLayout_6->addWidget(column1[row], row + 1, 1);
		}
		verticalLayout_5->addWidget(groupBoxOptimizeDeviceParameters);
	}

	// These widgets belong to the panel and not to a page, so they stay in view whichever tab is
	// open.
	void ConeBeamCalibrationForm::setupOutputAndRunRows(QWidget* panel)
	{
		horizontalLayout_10 = named(new QHBoxLayout(), "horizontalLayout_10");
		label_2 = named(new QLabel(panel), "label_2");
		lineEditOutputFolder = named(new QLineEdit(panel), "lineEditOutputFolder");
		// The user can select and copy the path but not type one; code can still set it with
		// setText.
		lineEditOutputFolder->setReadOnly(true);
		toolButtonBrowseForOutputFolder = named(new QToolButton(panel), "toolButtonBrowseForOutputFolder");
		horizontalLayout_10->addWidget(label_2);
		horizontalLayout_10->addWidget(lineEditOutputFolder);
		horizontalLayout_10->addWidget(toolButtonBrowseForOutputFolder);
		verticalLayout->addLayout(horizontalLayout_10);
		horizontalLayout_6 = named(new QHBoxLayout(), "horizontalLayout_6");
		pushButtonRun = named(new QPushButton(panel), "pushButtonRun");
		pushButtonSaveCalibration = named(new QPushButton(panel), "pushButtonSaveCalibration");
		horizontalLayout_6->addWidget(pushButtonRun);
		horizontalLayout_6->addWidget(pushButtonSaveCalibration);
		verticalLayout->addLayout(horizontalLayout_6);
	}

	// A buddy ties a label to its field: a mnemonic in the label's text moves the focus to that
	// field, and assistive tools can take the label as the field's name. Labels that only show a
	// unit get none.
	void ConeBeamCalibrationForm::setBuddies()
	{
		label_23->setBuddy(doubleSpinBoxMinDiameter);
		label_21->setBuddy(doubleSpinBoxMaxDiameter);
		label->setBuddy(spinBoxPhantomSpheres);
		label_4->setBuddy(doubleSpinBoxPhantomDeltaHeight);
		label_3->setBuddy(doubleSpinBoxPhantomDiameter);
		label_5->setBuddy(doubleSpinBoxPhantomDeltaAngle);
		label_40->setBuddy(doubleSpinBoxPixelSize);
		label_2->setBuddy(lineEditOutputFolder);
	}

	// Chains the listed widgets in the order the Tab key visits them. The device parameters run
	// down the left column and then the right one, so a change to the columns in
	// setupDeviceParameterGroup needs the same change here. For widgets that are not listed this
	// code chooses no place.
	void ConeBeamCalibrationForm::setKeyboardTabOrder()
	{
		QWidget* order[] = {tab, doubleSpinBoxMinDiameter, doubleSpinBoxMaxDiameter, pushButtonExtractCurrent,
			pushButtonExtractAll, pushButtonTrackPoints, pushButtonJoinTracks, pushButtonShowAllPoints,
			pushButtonShowPointEditor, pushButtonClearPoints, pushButtonLoadPoints, pushButtonSavePoints,
			comboBoxPhantomConfiguration, pushButtonSavePhantom, pushButtonDeletePhantom, spinBoxPhantomSpheres,
			doubleSpinBoxPhantomDeltaHeight, doubleSpinBoxPhantomDeltaAngle, doubleSpinBoxPhantomDiameter,
			checkBoxPhantomDoubleHelix, checkBoxPhantomCircular, checkBoxCustomPhantom, pushButtonLoadPhantom,
			checkBoxSrcDetDist, checkBoxSrcPatDist, checkBoxTilt, checkBoxAngleRange, checkBoxDetOffsetX,
			checkBoxDetRotation, checkBoxDetShearX, checkBoxAngleStart, checkBoxReconOffsetX, checkBoxReconOffsetY,
			checkBoxReconOffsetZ, checkBoxReconRotX, checkBoxReconRotY, checkBoxDetShearY,
			checkBoxAlignMatricesToDevPars, checkBoxOptimizePoints, checkBoxFixedSourcePatientDistance,
			doubleSpinBoxFixedSourcePatientDistance, doubleSpinBoxPixelSize, pushButtonCalibrate,
			lineEditOutputFolder, toolButtonBrowseForOutputFolder, pushButtonRun, pushButtonSaveCalibration};
		// Starts at 1 because each call links a widget to the one before it: the first links tab
		// to doubleSpinBoxMinDiameter. The calls have to go from front to back, as each builds on
		// the chain left by the previous one.
		for (size_t i = 1; i < std::size(order); ++i)
			QWidget::setTabOrder(order[i - 1], order[i]);
	}

	// Lets check boxes control other widgets without any code in the controller. The signals come
	// only when a state changes, so these connections do not apply the state that the boxes have
	// at this point.
	void ConeBeamCalibrationForm::connectVisibilityAndEnabling()
	{
		// Disabling the group greys out the parameter boxes inside it but leaves their check
		// marks, so the selection is still there when it is enabled again. Code reading a box gets
		// its mark in either case.
		QObject::connect(checkBoxAlignMatricesToDevPars, &QCheckBox::toggled, groupBoxOptimizeDeviceParameters,
			&QWidget::setEnabled);
		QObject::connect(checkBoxAdvancedSettings, &QCheckBox::toggled, widgetAdvancedSettings, &QWidget::setVisible);
		// The ellipse container lies inside the advanced settings, so it can be seen only while
		// both containers are shown.
		QObject::connect(checkBoxMirrorElpsPoints, &QCheckBox::toggled, widgetEllipseSettings, &QWidget::setVisible);
		QObject::connect(checkBoxDelPoints, &QCheckBox::toggled, doubleSpinBoxDelPointsMaxDist, &QWidget::setEnabled);
		QObject::connect(checkBoxDuplPoints, &QCheckBox::toggled, doubleSpinBoxDuplPointsMaxDist, &QWidget::setEnabled);
	}

	// Sets every text of the form and changes no value or state, so it can be called again after a
	// change of language. A new label, button or tab needs its line here, or it stays blank.
	void ConeBeamCalibrationForm::retranslateUi(QWidget* panel)
	{
		using CalibrationPanelText::tr;
		panel->setWindowTitle(tr("Cone-beam Calibration"));
		label_23->setText(tr("Min diameter"));
		label_24->setText(tr("pixels"));
		label_21->setText(tr("Max diameter"));
		label_25->setText(tr("pixels"));
		checkBoxAdvancedSettings->setText(tr("Show advanced settings"));
		label_6->setText(tr("Point contrast"));
		label_22->setText(tr("Gradient threshold"));
		label_20->setText(tr("Iso threshold"));
		label_7->setText(tr("Radius Threshold"));
		label_39->setText(tr("Min track length"));
		label_42->setText(tr("Matching threshold"));
		label_43->setText(tr("pixels"));
		label_44->setText(tr("Point tolerance"));
		label_45->setText(tr("points"));
		checkBoxCheckConvexity->setText(tr("Check convexity"));
		checkBoxMirrorElpsPoints->setText(tr("Mirror Ellipse Points"));
		checkBoxDelPoints->setText(tr("Deleted Point Max Distance"));
		checkBoxDuplPoints->setText(tr("Duplicate Point Max Distance"));
		checkBoxJoinTracks->setText(tr("Join tracks"));
		checkBoxContrastEnhancement->setText(tr("Perform contrast enhancement"));
		pushButtonExtractCurrent->setText(tr("Extract current"));
		pushButtonExtractAll->setText(tr("Extract all"));
		pushButtonTrackPoints->setText(tr("Track points"));
		pushButtonJoinTracks->setText(tr("Join tracks"));
		pushButtonShowAllPoints->setText(tr("Show all points"));
		pushButtonShowPointEditor->setText(tr("Show point editor"));
		pushButtonClearPoints->setText(tr("Clear points"));
		pushButtonLoadPoints->setText(tr("Load points"));
		pushButtonSavePoints->setText(tr("Save points"));
		// The index is looked up from the page, so the title stays with its page even if the tabs
		// are put in another order.
		tab->setTabText(tab->indexOf(tabPointExtraction), tr("Point Extraction"));
		pushButtonSavePhantom->setText(tr("Save"));
		pushButtonDeletePhantom->setText(tr("Delete"));
		label->setText(tr("Spheres"));
		label_4->setText(tr("Delta Height"));
		label_18->setText(tr("mm"));
		label_5->setText(tr("Delta Angle"));
		label_17->setText(tr("deg"));
		label_3->setText(tr("Diameter"));
		label_16->setText(tr("mm"));
		checkBoxPhantomDoubleHelix->setText(tr("Double Helix"));
		checkBoxPhantomCircular->setText(tr("Circular phantom"));
		checkBoxCustomPhantom->setText(tr("Custom"));
		pushButtonLoadPhantom->setText(tr("Load ..."));
		tab->setTabText(tab->indexOf(tabPhantom), tr("Phantom"));
		groupBoxOptimizeDeviceParameters->setTitle(tr("Device parameters"));
		checkBoxSrcDetDist->setText(tr("Source-Detector"));
		checkBoxSrcPatDist->setText(tr("Source-Patient"));
		checkBoxTilt->setText(tr("Tilt"));
		checkBoxAngleRange->setText(tr("Angle range"));
		checkBoxDetOffsetX->setText(tr("Detector Offset X"));
		checkBoxDetRotation->setText(tr("Detector Rotation"));
		checkBoxDetShearX->setText(tr("Detector Shear X"));
		checkBoxAngleStart->setText(tr("Angle start"));
		checkBoxReconOffsetX->setText(tr("Recon offset X"));
		checkBoxReconOffsetY->setText(tr("Recon offset Y"));
		checkBoxReconOffsetZ->setText(tr("Recon offset Z"));
		checkBoxReconRotX->setText(tr("Recon rotation X"));
		checkBoxReconRotY->setText(tr("Recon rotation Y"));
		checkBoxDetShearY->setText(tr("Detector Shear Y"));
		checkBoxAlignMatricesToDevPars->setText(tr("Align matrices to device parameters"));
		checkBoxOptimizePoints->setText(tr("Optimize points"));
		checkBoxFixedSourcePatientDistance->setText(tr("Fix source-patient distance"));
		label_40->setText(tr("Pixel size"));
		label_41->setText(tr("mm"));
		pushButtonCalibrate->setText(tr("Calibrate"));
		tab->setTabText(tab->indexOf(tabCalibration), tr("Calibration"));
		label_2->setText(tr("Output folder"));
		toolButtonBrowseForOutputFolder->setText(tr("..."));
		pushButtonRun->setText(tr("Run"));
		pushButtonSaveCalibration->setText(tr("Save Calibration"));
	}

	// Returns the check box for a parameter number, or null when the number is outside 0 to 13, so
	// callers must test the result. The argument is a position and not a mask: 3 gives Detector
	// Offset X, while 8, the mask with bit 3 set, gives Angle start.
	QCheckBox* ConeBeamCalibrationForm::deviceParameterBox(int bit) const
	{
		// The position in this array is the parameter's number, so moving or inserting an entry
		// changes which box callers get. The pointers are read from the members at each call,
		// which makes the result meaningful only after setupUi.
		QCheckBox* const boxes[] = {checkBoxSrcDetDist, checkBoxTilt, checkBoxAngleRange, checkBoxDetOffsetX,
			checkBoxDetRotation, checkBoxDetShearX, checkBoxDetShearY, checkBoxSrcPatDist, checkBoxAngleStart,
			checkBoxReconOffsetX, checkBoxReconOffsetY, checkBoxReconOffsetZ, checkBoxReconRotX, checkBoxReconRotY};
		// The size is cast to int so that two signed numbers are compared; a new entry at the end
		// of the array widens the accepted range by itself.
		return bit >= 0 && bit < int(std::size(boxes)) ? boxes[bit] : nullptr;
	}
}
