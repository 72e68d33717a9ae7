#pragma once

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace Ostrelan::CT
{
	/// The widgets of the marker calibration panel. The widgets are Qt children of the panel the form is
	/// built on; the record only points at them. Every widget and layout carries its member name as its
	/// object name.
	struct ConeBeamCalibrationForm
	{
		/// Builds the widgets on the panel, with their texts, ranges and start values, and the five
		/// connections among the form's own widgets (advanced settings, ellipse settings, the two distance
		/// boxes and the device-parameter group follow their check boxes).
		void setupUi(QWidget* panel);
		/// Sets the texts again (translated in the context "ConeBeamCalibrationController").
		void retranslateUi(QWidget* panel);

		QVBoxLayout* verticalLayout = nullptr;
		QTabWidget* tab = nullptr;

		// Tab "Point Extraction".
		QWidget* tabPointExtraction = nullptr;
		QVBoxLayout* verticalLayout_2 = nullptr;
		QGridLayout* gridLayout_4 = nullptr;
		QDoubleSpinBox* doubleSpinBoxMinDiameter = nullptr;
		QDoubleSpinBox* doubleSpinBoxMaxDiameter = nullptr;
		QLabel* label_24 = nullptr;
		QLabel* label_23 = nullptr;
		QLabel* label_25 = nullptr;
		QLabel* label_21 = nullptr;
		QCheckBox* checkBoxAdvancedSettings = nullptr;
		QWidget* widgetAdvancedSettings = nullptr;
		QGridLayout* gridLayout_2 = nullptr;
		QLabel* label_44 = nullptr;
		QLabel* label_39 = nullptr;
		QLabel* label_43 = nullptr;
		QWidget* widgetEllipseSettings = nullptr;
		QGridLayout* advancedEllipseSettings = nullptr;
		QCheckBox* checkBoxDelPoints = nullptr;
		QDoubleSpinBox* doubleSpinBoxDelPointsMaxDist = nullptr;
		QCheckBox* checkBoxDuplPoints = nullptr;
		QDoubleSpinBox* doubleSpinBoxDuplPointsMaxDist = nullptr;
		QDoubleSpinBox* doubleSpinBoxIsoThreshold = nullptr;
		QCheckBox* checkBoxMirrorElpsPoints = nullptr;
		QSpinBox* spinBoxPointTolerance = nullptr;
		QLabel* label_42 = nullptr;
		QCheckBox* checkBoxCheckConvexity = nullptr;
		QDoubleSpinBox* doubleSpinBoxGradientThreshold = nullptr;
		QLabel* label_22 = nullptr;
		QSpinBox* spinBoxMinTrackLength = nullptr;
		QLabel* label_6 = nullptr;
		QLabel* label_45 = nullptr;
		QLabel* label_20 = nullptr;
		QSpinBox* spinBoxMatchingThreshold = nullptr;
		QDoubleSpinBox* spinBoxPointContrast = nullptr;
		QDoubleSpinBox* doubleSpinBoxRadiusThreshold = nullptr;
		QLabel* label_7 = nullptr;
		QCheckBox* checkBoxJoinTracks = nullptr;
		QCheckBox* checkBoxContrastEnhancement = nullptr;
		QHBoxLayout* horizontalLayout_7 = nullptr;
		QPushButton* pushButtonExtractCurrent = nullptr;
		QPushButton* pushButtonExtractAll = nullptr;
		QHBoxLayout* horizontalLayout = nullptr;
		QPushButton* pushButtonTrackPoints = nullptr;
		QPushButton* pushButtonJoinTracks = nullptr;
		QHBoxLayout* horizontalLayout_2 = nullptr;
		QPushButton* pushButtonShowAllPoints = nullptr;
		QPushButton* pushButtonShowPointEditor = nullptr;
		QHBoxLayout* horizontalLayout_9 = nullptr;
		QPushButton* pushButtonClearPoints = nullptr;
		QPushButton* pushButtonLoadPoints = nullptr;
		QPushButton* pushButtonSavePoints = nullptr;

		// Tab "Phantom".
		QWidget* tabPhantom = nullptr;
		QVBoxLayout* verticalLayout_4 = nullptr;
		QComboBox* comboBoxPhantomConfiguration = nullptr;
		QHBoxLayout* horizontalLayout_4 = nullptr;
		QPushButton* pushButtonSavePhantom = nullptr;
		QPushButton* pushButtonDeletePhantom = nullptr;
		QGridLayout* gridLayout = nullptr;
		QLabel* label_18 = nullptr;
		QLabel* label = nullptr;
		QLabel* label_4 = nullptr;
		QLabel* label_3 = nullptr;
		QLabel* label_5 = nullptr;
		QLabel* label_17 = nullptr;
		QLabel* label_16 = nullptr;
		QSpinBox* spinBoxPhantomSpheres = nullptr;
		QDoubleSpinBox* doubleSpinBoxPhantomDeltaHeight = nullptr;
		QDoubleSpinBox* doubleSpinBoxPhantomDeltaAngle = nullptr;
		QDoubleSpinBox* doubleSpinBoxPhantomDiameter = nullptr;
		QCheckBox* checkBoxPhantomDoubleHelix = nullptr;
		QCheckBox* checkBoxPhantomCircular = nullptr;
		QHBoxLayout* horizontalLayout_5 = nullptr;
		QCheckBox* checkBoxCustomPhantom = nullptr;
		QPushButton* pushButtonLoadPhantom = nullptr;

		// Tab "Calibration".
		QWidget* tabCalibration = nullptr;
		QVBoxLayout* verticalLayout_5 = nullptr;
		QGroupBox* groupBoxOptimizeDeviceParameters = nullptr;
		QGridLayout* gridLayout_6 = nullptr;
		QCheckBox* checkBoxAngleRange = nullptr;
		QCheckBox* checkBoxDetShearX = nullptr;
		QCheckBox* checkBoxReconRotY = nullptr;
		QCheckBox* checkBoxSrcPatDist = nullptr;
		QCheckBox* checkBoxTilt = nullptr;
		QCheckBox* checkBoxReconOffsetX = nullptr;
		QCheckBox* checkBoxSrcDetDist = nullptr;
		QCheckBox* checkBoxAngleStart = nullptr;
		QCheckBox* checkBoxReconOffsetY = nullptr;
		QCheckBox* checkBoxReconRotX = nullptr;
		QCheckBox* checkBoxReconOffsetZ = nullptr;
		QCheckBox* checkBoxDetRotation = nullptr;
		QCheckBox* checkBoxDetOffsetX = nullptr;
		QCheckBox* checkBoxDetShearY = nullptr;
		QCheckBox* checkBoxAlignMatricesToDevPars = nullptr;
		QCheckBox* checkBoxOptimizePoints = nullptr;
		QHBoxLayout* horizontalLayout_3 = nullptr;
		QCheckBox* checkBoxFixedSourcePatientDistance = nullptr;
		QDoubleSpinBox* doubleSpinBoxFixedSourcePatientDistance = nullptr;
		QHBoxLayout* horizontalLayout_8 = nullptr;
		QLabel* label_40 = nullptr;
		QDoubleSpinBox* doubleSpinBoxPixelSize = nullptr;
		QLabel* label_41 = nullptr;
		QPushButton* pushButtonCalibrate = nullptr;

		// Below the tabs.
		QHBoxLayout* horizontalLayout_10 = nullptr;
		QLabel* label_2 = nullptr;
		QLineEdit* lineEditOutputFolder = nullptr;
		QToolButton* toolButtonBrowseForOutputFolder = nullptr;
		QHBoxLayout* horizontalLayout_6 = nullptr;
		QPushButton* pushButtonRun = nullptr;
		QPushButton* pushButtonSaveCalibration = nullptr;

		/// The fourteen device-parameter check boxes in the bit order of the calibration's parameter mask.
		QCheckBox* deviceParameterBox(int bit) const;

	private:
		// The sections of `setupUi`, top to bottom.
		void setupPointExtractionTab();
		/// The advanced point-extraction settings, hidden until their check box is ticked.
		void setupAdvancedSettings();
		void setupEllipseSettings();
		void setupPointButtonRows();
		void setupPhantomTab();
		void setupCalibrationTab();
		void setupDeviceParameterGroup();
		void setupOutputAndRunRows(QWidget* panel);
		void setBuddies();
		void setKeyboardTabOrder();
		/// The form's own connections: settings shown and boxes enabled by their check boxes.
		void connectVisibilityAndEnabling();
	};
}
