/*
 * Shows a cone-beam geometry in a form and writes the user's edits straight into it. A fixed table
 * describes the spin boxes; the constructor builds them from it, and init() then limits, connects
 * and fills them. An edit runs through a slot that takes a snapshot of the settings, writes the
 * value, reports the difference and emits the change signals. In the other direction updateGUI()
 * copies the geometry into the widgets without triggering the slots. Data, geometry and algorithm
 * are borrowed pointers that may be null, and without a geometry the parameter slots do nothing.
 */
#include "ct/gui/ConeBeamGeometryController.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/ConeBeamGeometryAlgorithm.h"
#include "ct/io/ProjectionMatrixIoAlgorithm.h"
#include "host/core/Log.h"
#include "host/gui/DataModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/QtHelpers.h"
#include "host/gui/SettingFields.h"
#include "host/lib/SharedImageSet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include <array>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kConeBeamGeometryControllerCategory = "CT.ConeBeamGeometry.Controller";

		/// What follows a write: G emits geometryChanged; UGD refreshes the widgets, emits geometryChanged
		/// and the set's change signal.
		enum class Refresh
		{
			G,
			UGD
		};

		/// Where a spin box sits and what it edits.
		enum class Target
		{
			Parameter,    ///< a numbered geometry parameter
			RotationCentre, ///< a component of "isoMatRotCtr"
			Scaling       ///< the metadata's "globalScaling"
		};

		namespace GeometryFormDetail
		{
			/// One label and spin box of the form.
			struct Row
			{
				// Selects the grid in Form::build() that takes the row, so the number must match
				// the order of the grids array there.
				int tab;             ///< 0 Global, 1 Detector, 2 Volume (size), 3 Volume parameters
				const char* labelName;
				const char* labelText;
				const char* boxName;
				double minimum, maximum;
				const char* suffix;
				Target target;
				// Indexes m_pars for a parameter and m_isoMatRotCtr for a rotation centre; it is
				// not read for the scaling row.
				int index;           ///< parameter number or axis
				Refresh refresh;
			};
		}

		// The editing widgets in the order of the form.
		const std::array<GeometryFormDetail::Row, 22> kConeBeamGeometryControllerRows = {{
			{0, "label_9", "source-detector:", "doubleSpinBoxGeomSD", 0, 9999.99, " mm", Target::Parameter, ConeBeamGeometry::SourceDetDistance, Refresh::G},
			{0, "label_10", "source-iso-center:", "doubleSpinBoxGeomSP", 0, 9999.99, " mm", Target::Parameter, ConeBeamGeometry::SourcePatDistance, Refresh::G},
			{0, "label_11", "angle offset (rotation Z):", "doubleSpinBoxGeomAO", -999.99, 999.99, " \u00b0", Target::Parameter, ConeBeamGeometry::AngleStart, Refresh::UGD},
			{0, "label_12", "angle range:", "doubleSpinBoxGeomAR", -999.99, 999.99, " \u00b0", Target::Parameter, ConeBeamGeometry::AngleRange, Refresh::G},
			{0, "label_13", "tilt angle:", "doubleSpinBoxGeomTA", -999.99, 999.99, " \u00b0", Target::Parameter, ConeBeamGeometry::AngleTilt, Refresh::G},
			{0, "labelIntensityScaling", "intensity scaling:", "doubleSpinBoxIntensityScaling", 0.01, 99.99, "", Target::Scaling, 0, Refresh::G},
			{1, "label_14", "size X:", "doubleSpinBoxGeomDSX", 0, 9999.99, " mm", Target::Parameter, ConeBeamGeometry::DetSizeX, Refresh::G},
			{1, "label_15", "size Y:", "doubleSpinBoxGeomDSY", 0, 9999.99, " mm", Target::Parameter, ConeBeamGeometry::DetSizeY, Refresh::G},
			{1, "label_16", "offset X:", "doubleSpinBoxGeomDO", -9999.99, 9999.99, " mm", Target::Parameter, ConeBeamGeometry::DetOffsetX, Refresh::G},
			{1, "label_17", "rotation:", "doubleSpinBoxGeomDR", -999.99, 999.99, " \u00b0", Target::Parameter, ConeBeamGeometry::DetRotation, Refresh::G},
			{1, "label_18", "shear X:", "doubleSpinBoxGeomDSHX", -999.99, 999.99, " mm", Target::Parameter, ConeBeamGeometry::DetShearX, Refresh::G},
			{1, "label_19", "shear Y:", "doubleSpinBoxGeomDSHY", -999.99, 999.99, " mm", Target::Parameter, ConeBeamGeometry::DetShearY, Refresh::G},
			{2, "label_20", "Volume size:", "doubleSpinBoxGeomVS", 0, 999.99, " mm", Target::Parameter, ConeBeamGeometry::ReconSize, Refresh::G},
			{3, "label_21", "offset X:", "doubleSpinBoxGeomVOX", -9999.99, 9999.99, " mm", Target::Parameter, ConeBeamGeometry::ReconOffsetX, Refresh::UGD},
			{3, "label_22", "offset Y:", "doubleSpinBoxGeomVOY", -9999.99, 9999.99, " mm", Target::Parameter, ConeBeamGeometry::ReconOffsetY, Refresh::UGD},
			{3, "label_23", "offset Z:", "doubleSpinBoxGeomVOZ", -9999.99, 9999.99, " mm", Target::Parameter, ConeBeamGeometry::ReconOffsetZ, Refresh::UGD},
			{3, "label_24", "rotation X:", "doubleSpinBoxGeomVRX", -999.99, 999.99, " \u00b0", Target::Parameter, ConeBeamGeometry::ReconRotX, Refresh::UGD},
			{3, "label_25_1", "rotation Y:", "doubleSpinBoxGeomVRY", -999.99, 999.99, " \u00b0", Target::Parameter, ConeBeamGeometry::ReconRotY, Refresh::UGD},
			{3, "label_25_2", "rotation Z (angle Offset):", "doubleSpinBoxGeomVRZ", -999.99, 999.99, " \u00b0", Target::Parameter, ConeBeamGeometry::AngleStart, Refresh::UGD},
			{3, "label_25_3", " \"Rotation\" center X :", "doubleSpinBoxIsoMatRotCtrX", -9999.99, 9999.99, " mm", Target::RotationCentre, 0, Refresh::UGD},
			{3, "label_25_4", " \"Rotation\" center Y :", "doubleSpinBoxIsoMatRotCtrY", -9999.99, 9999.99, " mm", Target::RotationCentre, 1, Refresh::UGD},
			{3, "label_25_5", " \"Rotation\" center Z :", "doubleSpinBoxIsoMatRotCtrZ", -9999.99, 9999.99, " mm", Target::RotationCentre, 2, Refresh::UGD},
		}};

		// The position of the intensity scaling in the table above. Rows are addressed by plain
		// position here, in the connections of init(), in volumeSize() and in the tab order, so
		// inserting or moving a row means adjusting all of them.
		constexpr int kScalingRow = 5;

		/// The settings key of a legacy geometry parameter, as the geometry writes it.
		const char* settingKey(int index)
		{
			// The position in this list is the parameter's number in m_pars, so both must keep the
			// same order: settingKey(0) is "sourceDetDistance" and settingKey(16) is "angleTilt".
			static const char* const keys[] = {"sourceDetDistance", "sourcePatDistance", "detSizeX", "detSizeY", "detOffsetX",
				"detRotation", "detShearX", "detShearY", "reconSize", "reconOffsetX", "reconOffsetY", "reconOffsetZ", "reconRotX",
				"reconRotY", "angleStart", "angleRange", "angleTilt"};
			// A number outside the list, such as 17, gives null, which the callers take as a
			// parameter without a setting: its field is not limited and its value not checked.
			return index >= 0 && index < int(std::size(keys)) ? keys[index] : nullptr;
		}
	}

	// The widgets of the panel, created by build(). The pointers own nothing: Qt's parent-child
	// tree deletes the widgets.
	struct ConeBeamGeometryController::Form
	{
		QCheckBox* checkBoxUseMatrices = nullptr;
		QPushButton* pushButtonToggleMotion = nullptr;
		QLabel* label = nullptr;
		QComboBox* comboBoxMatrixFormat = nullptr;
		QPushButton* pushButtonLoadMatrices = nullptr;
		QPushButton* pushButtonExportGeometry = nullptr;
		QTabWidget* tabWidgetGeom = nullptr;
		QTabWidget* tabWidgetVol = nullptr;
		QVBoxLayout* boxLayout_4 = nullptr;
		QVBoxLayout* boxLayout_5 = nullptr;
		// Labels and boxes share the index of the table, so boxes[i] edits what row i describes.
		std::array<QLabel*, kConeBeamGeometryControllerRows.size()> labels{};
		std::array<QDoubleSpinBox*, kConeBeamGeometryControllerRows.size()> boxes{};

		// Creates the fixed widgets and the nested tabs first, as the loop over the table needs
		// the four grids to exist. It connects nothing, so values set here reach no slot.
		void build(QWidget* panel)
		{
			if (panel->objectName().isEmpty())
				panel->setObjectName("ConeBeamGeometryController");
			panel->resize(373, 534);
			panel->setWindowTitle(ConeBeamGeometryController::tr("Geometry"));
			auto* verticalLayout = new QVBoxLayout(panel);
			verticalLayout->setObjectName("verticalLayout");
			auto* gridLayout_8 = new QGridLayout();
			gridLayout_8->setObjectName("gridLayout_8");
			verticalLayout->addLayout(gridLayout_8);

			checkBoxUseMatrices = new QCheckBox(ConeBeamGeometryController::tr("Use Matrices"), panel);
			checkBoxUseMatrices->setObjectName("checkBoxUseMatrices");
			gridLayout_8->addWidget(checkBoxUseMatrices, 0, 0);
			pushButtonToggleMotion = new QPushButton(ConeBeamGeometryController::tr("Toggle Motion"), panel);
			pushButtonToggleMotion->setObjectName("pushButtonToggleMotion");
			pushButtonToggleMotion->setCheckable(true);
			gridLayout_8->addWidget(pushButtonToggleMotion, 0, 1);
			label = new QLabel(ConeBeamGeometryController::tr("Matrix Format: "), panel);
			label->setObjectName("label");
			gridLayout_8->addWidget(label, 1, 0);
			comboBoxMatrixFormat = new QComboBox(panel);
			comboBoxMatrixFormat->setObjectName("comboBoxMatrixFormat");
			// Loading and exporting cast the current index to MatrixSerializationFormat, so the
			// items must stay in the order of that enumeration.
			for (const char* item : {"OpenCV projections", "OpenGL projections", "Iso-matrices", "Ini format", "All formats"})
				comboBoxMatrixFormat->addItem(ConeBeamGeometryController::tr(item));
			comboBoxMatrixFormat->setCurrentIndex(0);
			gridLayout_8->addWidget(comboBoxMatrixFormat, 1, 1);
			pushButtonLoadMatrices = new QPushButton(ConeBeamGeometryController::tr("Load Matrices ..."), panel);
			pushButtonLoadMatrices->setObjectName("pushButtonLoadMatrices");
			gridLayout_8->addWidget(pushButtonLoadMatrices, 2, 0);
			pushButtonExportGeometry = new QPushButton(ConeBeamGeometryController::tr("Export"), panel);
			pushButtonExportGeometry->setObjectName("pushButtonExportGeometry");
			gridLayout_8->addWidget(pushButtonExportGeometry, 2, 1);

			tabWidgetGeom = new QTabWidget(panel);
			tabWidgetGeom->setObjectName("tabWidgetGeom");
			verticalLayout->addWidget(tabWidgetGeom);

			auto* tab = new QWidget();
			tab->setObjectName("tab");
			auto* gridLayout = new QGridLayout(tab);
			gridLayout->setObjectName("gridLayout");
			tabWidgetGeom->addTab(tab, ConeBeamGeometryController::tr("Global"));
			auto* tab_2 = new QWidget();
			tab_2->setObjectName("tab_2");
			auto* gridLayout_3 = new QGridLayout(tab_2);
			gridLayout_3->setObjectName("gridLayout_3");
			tabWidgetGeom->addTab(tab_2, ConeBeamGeometryController::tr("Detector"));
			auto* tab_4 = new QWidget();
			tab_4->setObjectName("tab_4");
			boxLayout_4 = new QVBoxLayout(tab_4);
			boxLayout_4->setObjectName("boxLayout_4");
			tabWidgetGeom->addTab(tab_4, ConeBeamGeometryController::tr("Volume"));
			// Made without a parent widget and nested into the tab's box layout, so that the
			// volume size stands above the inner tabs.
			auto* gridLayout_5 = new QGridLayout();
			gridLayout_5->setObjectName("gridLayout_5");
			boxLayout_4->addLayout(gridLayout_5);
			tabWidgetVol = new QTabWidget(tab_4);
			tabWidgetVol->setObjectName("tabWidgetVol");
			boxLayout_4->addWidget(tabWidgetVol);
			auto* volMatrixTab = new QWidget();
			volMatrixTab->setObjectName("volMatrixTab");
			boxLayout_5 = new QVBoxLayout(volMatrixTab);
			boxLayout_5->setObjectName("boxLayout_5");
			tabWidgetVol->addTab(volMatrixTab, ConeBeamGeometryController::tr("Iso-Matrix"));
			auto* volParamTab = new QWidget();
			volParamTab->setObjectName("volParamTab");
			auto* gridLayoutVolParameters = new QGridLayout(volParamTab);
			gridLayoutVolParameters->setObjectName("gridLayoutVolParameters");
			tabWidgetVol->addTab(volParamTab, ConeBeamGeometryController::tr("Parameters"));

			// Indexed by Row::tab.
			QGridLayout* grids[4] = {gridLayout, gridLayout_3, gridLayout_5, gridLayoutVolParameters};
			int rowInGrid[4] = {0, 0, 0, 0};
			for (size_t i = 0; i < kConeBeamGeometryControllerRows.size(); ++i)
			{
				const GeometryFormDetail::Row& r = kConeBeamGeometryControllerRows[i];
				// The labels and boxes need the page as parent. A nested layout finds it through
				// its parent layout, so the volume size also ends up on tab_4.
				QWidget* page = grids[r.tab]->parentWidget() ? grids[r.tab]->parentWidget() : tab_4;
				auto* l = new QLabel(ConeBeamGeometryController::tr(r.labelText), page);
				l->setObjectName(r.labelName);
				l->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
				auto* box = new QDoubleSpinBox(page);
				box->setObjectName(r.boxName);
				// The range comes before any value, as a spin box clamps what it is given to the
				// range it has at that time.
				box->setRange(r.minimum, r.maximum);
				// The degree sign is a multi-byte UTF-8 sequence in the table's narrow strings, so
				// the suffix is decoded explicitly.
				box->setSuffix(QString::fromUtf8(r.suffix));
				// Every value written is the scan's geometry and is reported: a typed number is written
				// once it is complete (Return, leaving the field, an arrow step), not digit by digit.
				box->setKeyboardTracking(false);
				if (int(i) == kScalingRow)
				{
					box->setSingleStep(0.1);
					// Setting the range has already lifted the box from 0 to its minimum of 0.01,
					// so the neutral factor is set explicitly. updateGUI() replaces it once there
					// is metadata to read.
					box->setValue(1.0);
				}
				else
					l->setBuddy(box);
				const int row = rowInGrid[r.tab]++;
				grids[r.tab]->addWidget(l, row, 0);
				grids[r.tab]->addWidget(box, row, 1);
				labels[i] = l;
				boxes[i] = box;
			}
			tabWidgetGeom->setCurrentIndex(0);
			tabWidgetVol->setCurrentIndex(0);

			QWidget::setTabOrder(tabWidgetGeom, boxes[0]);
			// setTabOrder() places its second widget right after the first, so the pairs must be
			// linked from front to back. Row 5, the intensity scaling, is left out of the chain:
			// focus is linked from row 4 to row 6.
			const int order[] = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12};
			for (size_t k = 1; k < std::size(order); ++k)
				QWidget::setTabOrder(boxes[size_t(order[k - 1])], boxes[size_t(order[k])]);
		}
	};

	// Accepts a null algorithm; the panel then starts without data or geometry and can get both
	// from setData(). The form is not live until init() has connected it.
	ConeBeamGeometryController::ConeBeamGeometryController(ConeBeamGeometryAlgorithm* algorithm)
		: QWidget(nullptr)
		, AlgorithmController(algorithm)
		, m_form(std::make_unique<Form>())
	{
		// Comes first, since everything below uses the form's widgets and layouts.
		m_form->build(this);
		if (algorithm)
		{
			m_data = algorithm->data();
			m_geometry = algorithm->geometry();
			m_algorithm = algorithm;
		}
		// Whether motion can be toggled is decided once: only geometries that came with stored model-view
		// matrices in use have per-frame motion worth switching.
		m_form->pushButtonToggleMotion->setVisible(m_geometry && !m_geometry->m_modelViewMatrices.empty() &&
			m_geometry->m_useMatrices);
		auto* line = new QFrame(this);
		line->setFrameShape(QFrame::HLine);
		line->setFrameShadow(QFrame::Sunken);
		// Appended after the size grid and the inner tabs, so the line closes the bottom of the
		// volume page.
		m_form->boxLayout_4->addWidget(line);

		m_isoMatrixWidget = new TransformationMatrixWidget(mat4::Identity(), this, 0, "World", "CB Geometry", 3, 255);
		m_isoMatrixWidget->setObjectName("isoMatrixWidget");
		m_isoMatrixWidget->setShownConvention(1);
		if (m_geometry)
			m_isoMatrixWidget->setMatrixSilent(m_geometry->isoMatrix());
		// Connected only after the first matrix is in place, so that showing the geometry's matrix
		// does not come back as an edit.
		connect(m_isoMatrixWidget, &TransformationMatrixWidget::matrixChanged, this,
			&ConeBeamGeometryController::onSetIsoMatrix);
		m_form->boxLayout_5->addWidget(m_isoMatrixWidget);
	}

	// Defined here because deleting the Form needs its complete type, which only this file has.
	ConeBeamGeometryController::~ConeBeamGeometryController() = default;

	// Brings the form to life: limits, connections, then the first fill. It has to run once only,
	// since a second call would connect each slot again and every edit would be handled twice.
	void ConeBeamGeometryController::init()
	{
		using C = ConeBeamGeometryController;
		using Slot = void (C::*)(double);
		// In the order of the form's rows, except that the start angle's second box and the rotation
		// centre come with the volume parameters and the intensity scaling last.
		const std::array<std::pair<int, Slot>, 22> connections = {{
			{0, &C::onSetSourceDetDistance}, {1, &C::onSetSourcePatDistance}, {2, &C::onSetAngleStart},
			{3, &C::onSetAngleRange}, {4, &C::onSetAngleTilt}, {6, &C::onSetDetSizeX}, {7, &C::onSetDetSizeY},
			{8, &C::onSetDetOffsetX}, {9, &C::onSetDetRotation}, {10, &C::onSetDetShearX}, {11, &C::onSetDetShearY},
			{12, &C::onSetReconSize}, {13, &C::onSetReconOffsetX}, {14, &C::onSetReconOffsetY},
			{15, &C::onSetReconOffsetZ}, {16, &C::onSetReconRotX}, {17, &C::onSetReconRotY},
			{18, &C::onSetAngleStart}, {19, &C::onSetIsoMatRotCtrX}, {20, &C::onSetIsoMatRotCtrY},
			{21, &C::onSetIsoMatRotCtrZ}, {kScalingRow, &C::onSetIntensityScaling},
		}};
		// The parameter fields hold what their settings' ranges allow, as the command line and settings files do.
		if (m_algorithm)
			for (size_t i = 0; i < kConeBeamGeometryControllerRows.size(); ++i)
				if (const GeometryFormDetail::Row& r = kConeBeamGeometryControllerRows[i]; r.target == Target::Parameter)
					if (const char* key = settingKey(r.index))
						SettingFields::limit(*m_form->boxes[i], *m_algorithm, key);
		// The connections follow the limits because narrowing a range can move a box's value and
		// emit valueChanged, which would then be written into the geometry as if the user had
		// typed it. Rows 2 and 18 lead to the same slot, as both edit the start angle.
		for (const auto& [row, slot] : connections)
			connect(m_form->boxes[size_t(row)], &QDoubleSpinBox::valueChanged, this, slot);
		connect(m_form->checkBoxUseMatrices, &QCheckBox::toggled, this, &C::onSetUseMatrices);
		connect(m_form->pushButtonToggleMotion, &QPushButton::toggled, this, &C::onToggleMotion);
		connect(m_form->pushButtonLoadMatrices, &QPushButton::clicked, this, &C::onLoadMatrices);
		connect(m_form->pushButtonExportGeometry, &QPushButton::clicked, this, &C::onExportGeometry);
		// Without a main window there is no data model to listen to, so a deletion does not reach
		// the panel that way.
		if (MainWindowBase* window = mainWindow())
			connect(window->dataModel(), &DataModel::dataAboutToBeRemoved, this, &C::onDataDeleting);
		// A single connection serves every edit: slots only emit geometryChanged, and the redraw
		// follows from it if there is a display.
		connect(this, &C::geometryChanged, this, [this] {
			if (DisplayWidgetMulti* d = display())
				d->update();
		});
		// A run may rewrite the geometry in place (a geometry copied onto the set): the fields show it.
		if (MainWindowBase* window = mainWindow())
			connect(window, &MainWindowBase::runEnded, this, [this] { m_data ? setData(m_data) : updateGUI(); });
		// Last, so that the fields show the geometry's values under their final limits.
		updateGUI();
	}

	// Looks the geometry up afresh on each call, which is why the end of a run calls it again with
	// the same set: the metadata may have changed meanwhile. The geometry belongs to the set's
	// metadata and is only borrowed. Null data, or a set without metadata, leaves the panel
	// without a geometry; its parameter fields then go to 0 and edits are ignored.
	void ConeBeamGeometryController::setData(SharedImageSet* data)
	{
		m_data = data;
		ConeBeamMetadata* metadata = data ? data->components().get<ConeBeamMetadata>() : nullptr;
		m_geometry = metadata ? &metadata->geometry() : nullptr;
		updateGUI();
	}

	double ConeBeamGeometryController::volumeSize() const
	{
		// Row 12 of the table, the volume size. It is read from the field rather than the
		// geometry, so the result carries the field's range and decimals.
		return m_form->boxes[12]->value();
	}

	// Copies the geometry into the widgets, never the other way. Widgets must be set without their
	// change signals here: several slots call this method themselves, and a signal would write a
	// rounded field value back into the geometry and report it as an edit.
	void ConeBeamGeometryController::updateGUI()
	{
		if (m_geometry)
			m_isoMatrixWidget->setMatrixSilent(m_geometry->isoMatrix());
		for (size_t i = 0; i < kConeBeamGeometryControllerRows.size(); ++i)
		{
			const GeometryFormDetail::Row& r = kConeBeamGeometryControllerRows[i];
			// The scaling belongs to the set's metadata and not to the geometry, so it is filled
			// separately below.
			if (r.target == Target::Scaling)
				continue;
			double value = 0.0;
			if (m_geometry)
				value = r.target == Target::Parameter ? m_geometry->m_pars[size_t(r.index)] : m_geometry->m_isoMatRotCtr[r.index];
			QtHelpers::setSilent(m_form->boxes[i], value);
		}
		// The scaling applies to a set of images, so its row is hidden when the panel edits a
		// geometry alone.
		m_form->labels[kScalingRow]->setVisible(m_data != nullptr);
		m_form->boxes[kScalingRow]->setVisible(m_data != nullptr);
		if (m_data)
			if (const ConeBeamMetadata* metadata = m_data->components().get<ConeBeamMetadata>())
				QtHelpers::setSilent(m_form->boxes[kScalingRow], metadata->globalScaling());
		{
			// Without the block, setChecked() would emit toggled and onToggleMotion() would report
			// an edit nobody made. The former state is restored instead of plain false, so that a
			// block set by a caller stays in force.
			const bool wasBlocked = m_form->pushButtonToggleMotion->blockSignals(true);
			m_form->pushButtonToggleMotion->setChecked(m_geometry && m_geometry->m_useFrameMotion);
			m_form->pushButtonToggleMotion->blockSignals(wasBlocked);
		}
		// Using matrices is a choice only when both projection and model-view matrices are stored.
		// With one kind or none the box is disabled and shown unchecked.
		const bool bothKinds = m_geometry && !m_geometry->m_projMatrices.empty() && !m_geometry->m_modelViewMatrices.empty();
		m_form->checkBoxUseMatrices->setEnabled(bothKinds);
		QtHelpers::setSilent(m_form->checkBoxUseMatrices, bothKinds && m_geometry->m_useMatrices);
	}

	// A snapshot of all that an edit is compared by: the geometry's own configuration, plus the
	// motion flag and the scaling added here. Whatever is not in it goes unnoticed by reportEdit()
	// unless it is passed as an extra change. Without a geometry it is empty.
	Properties ConeBeamGeometryController::settings() const
	{
		Properties p;
		if (!m_geometry)
			return p;
		m_geometry->configuration(&p);
		p.setParam("useFrameMotion", m_geometry->m_useFrameMotion);
		if (const ConeBeamMetadata* metadata = m_data ? m_data->components().get<ConeBeamMetadata>() : nullptr)
			p.setParam("globalScaling", metadata->globalScaling());
		return p;
	}

	// Call it after the write, with a snapshot taken before: the current settings are read here
	// and only the differences are reported. The extra changes, for things outside the settings,
	// follow them.
	void ConeBeamGeometryController::reportEdit(const Properties& before, std::vector<GeometryChange> extra)
	{
		std::vector<GeometryChange> changes = geometryChanges(before, settings());
		changes.insert(changes.end(), extra.begin(), extra.end());
		// A panel without a title of its own is reported under its window title, which also stands
		// in for a missing owner name.
		const std::string panel = title().empty() ? windowTitle().toStdString() : title();
		reportGeometryEdit(mainWindow(), panel, m_data, m_ownerName.empty() ? panel : m_ownerName, changes);
	}

	void ConeBeamGeometryController::emitDataChanged()
	{
		if (m_data)
			m_data->signalDataChanged.emitSignal(m_data);
	}

	// Common path of the numbered parameters: check, snapshot, write, report, signal. With full
	// set, the widgets are refreshed and the set's change signal follows. The start angle needs
	// this because two boxes show it: typing 30 into row 2 stores 30, and updateGUI() then brings
	// row 18 to 30 as well.
	void ConeBeamGeometryController::setParameter(int index, double value, bool full)
	{
		if (!m_geometry)
			return;
		// The value passes its setting's check, as on the command line; a refused one is not written.
		if (const char* key = settingKey(index); key && m_algorithm)
		{
			std::string why;
			// The refused number is still in the box at this point. updateGUI() puts the stored
			// value back, so the field does not show something the geometry does not hold.
			if (!SettingFields::check(*m_algorithm, key, SettingFields::text(value), &why))
			{
				LOG_WARN(kConeBeamGeometryControllerCategory, "\"" << SettingFields::text(value) << "\" is not a valid value for " << key << ": " << why);
				updateGUI();
				return;
			}
		}
		// Must precede the write, otherwise both snapshots would be equal and the report would
		// find no change.
		const Properties before = settings();
		m_geometry->m_pars[size_t(index)] = value;
		reportEdit(before);
		if (full)
		{
			updateGUI();
			emit geometryChanged();
			emitDataChanged();
		}
		else
			emit geometryChanged();
	}

	// As setParameter() with a full refresh, but without a settings check, since the components of
	// the centre have no key in settingKey(). The axis is 0, 1 or 2 for x, y or z.
	void ConeBeamGeometryController::setRotationCentre(int axis, double value)
	{
		if (!m_geometry)
			return;
		const Properties before = settings();
		m_geometry->m_isoMatRotCtr[axis] = value;
		reportEdit(before);
		updateGUI();
		emit geometryChanged();
		emitDataChanged();
	}

	// The slots share one signature so that init() can list them beside their table rows. The last
	// argument asks for the full refresh; here it is false, so only geometryChanged is emitted.
	void ConeBeamGeometryController::onSetSourceDetDistance(double val) { setParameter(ConeBeamGeometry::SourceDetDistance, val, false); }
	void ConeBeamGeometryController::onSetSourcePatDistance(double val) { setParameter(ConeBeamGeometry::SourcePatDistance, val, false); }
	void ConeBeamGeometryController::onSetDetSizeX(double val) { setParameter(ConeBeamGeometry::DetSizeX, val, false); }
	void ConeBeamGeometryController::onSetDetSizeY(double val) { setParameter(ConeBeamGeometry::DetSizeY, val, false); }
	void ConeBeamGeometryController::onSetDetOffsetX(double val) { setParameter(ConeBeamGeometry::DetOffsetX, val, false); }
	void ConeBeamGeometryController::onSetDetRotation(double val) { setParameter(ConeBeamGeometry::DetRotation, val, false); }
	void ConeBeamGeometryController::onSetDetShearX(double val) { setParameter(ConeBeamGeometry::DetShearX, val, false); }
	void ConeBeamGeometryController::onSetDetShearY(double val) { setParameter(ConeBeamGeometry::DetShearY, val, false); }
	void ConeBeamGeometryController::onSetReconSize(double val) { setParameter(ConeBeamGeometry::ReconSize, val, false); }
	// From here to the start angle the refresh is full, so the matrix widget and the other fields
	// are read again from the geometry after each edit.
	void ConeBeamGeometryController::onSetReconOffsetX(double val) { setParameter(ConeBeamGeometry::ReconOffsetX, val, true); }
	void ConeBeamGeometryController::onSetReconOffsetY(double val) { setParameter(ConeBeamGeometry::ReconOffsetY, val, true); }
	void ConeBeamGeometryController::onSetReconOffsetZ(double val) { setParameter(ConeBeamGeometry::ReconOffsetZ, val, true); }
	void ConeBeamGeometryController::onSetReconRotX(double val) { setParameter(ConeBeamGeometry::ReconRotX, val, true); }
	void ConeBeamGeometryController::onSetReconRotY(double val) { setParameter(ConeBeamGeometry::ReconRotY, val, true); }
	// Serves two boxes, the angle offset on the global page and rotation Z on the volume page.
	void ConeBeamGeometryController::onSetAngleStart(double val) { setParameter(ConeBeamGeometry::AngleStart, val, true); }
	void ConeBeamGeometryController::onSetIsoMatRotCtrX(double val) { setRotationCentre(0, val); }
	void ConeBeamGeometryController::onSetIsoMatRotCtrY(double val) { setRotationCentre(1, val); }
	void ConeBeamGeometryController::onSetIsoMatRotCtrZ(double val) { setRotationCentre(2, val); }
	void ConeBeamGeometryController::onSetAngleRange(double val) { setParameter(ConeBeamGeometry::AngleRange, val, false); }
	void ConeBeamGeometryController::onSetAngleTilt(double val) { setParameter(ConeBeamGeometry::AngleTilt, val, false); }

	// Needs a set with metadata instead of a geometry, as the factor is stored there. It bypasses
	// setParameter() and its check, so only the box's own range of 0.01 to 99.99 bounds the value.
	void ConeBeamGeometryController::onSetIntensityScaling(double val)
	{
		if (!m_data)
			return;
		ConeBeamMetadata* metadata = m_data->components().get<ConeBeamMetadata>();
		if (!metadata)
			return;
		const Properties before = settings();
		metadata->p_globalScaling = val;
		reportEdit(before);
		emit geometryChanged();
	}

	// Reached only by the user's click, since updateGUI() sets the box silently. With 400 stored
	// projection matrices, switching on sets the algorithm's frame count to 400; switching off
	// leaves the count as it is.
	void ConeBeamGeometryController::onSetUseMatrices(bool flag)
	{
		if (!m_geometry)
			return;
		// The frame count follows the matrices before anyone hears of the switch.
		if (flag && m_algorithm)
			m_algorithm->p_frames = int(m_geometry->m_projMatrices.size());
		const Properties before = settings();
		m_geometry->m_useMatrices = flag;
		reportEdit(before);
		// Goes out before geometryChanged, so listeners learn of the switch first and of the
		// changed geometry second.
		emit useMatrices();
		emit geometryChanged();
	}

	// Flips only the flag; the stored matrices stay untouched, so the motion can be switched off
	// and on again without loss.
	void ConeBeamGeometryController::onToggleMotion(bool flag)
	{
		if (!m_geometry)
			return;
		const Properties before = settings();
		m_geometry->m_useFrameMotion = flag;
		reportEdit(before);
		emit geometryChanged();
	}

	// Builds the reader and writer shared by load and export. With a set it works on the set;
	// otherwise it gets the bare geometry, with image size and frame count taken from the
	// algorithm if there is one. Both callers have made sure that a geometry exists.
	std::unique_ptr<ProjectionMatrixIoAlgorithm> ConeBeamGeometryController::makeMatrixIo() const
	{
		if (m_data)
			return std::make_unique<ProjectionMatrixIoAlgorithm>(*m_data);
		auto io = std::make_unique<ProjectionMatrixIoAlgorithm>(m_geometry);
		if (m_algorithm)
		{
			io->p_width = m_algorithm->p_width.value();
			io->p_height = m_algorithm->p_height.value();
			io->p_frames = m_algorithm->p_frames.value();
		}
		return io;
	}

	void ConeBeamGeometryController::onLoadMatrices()
	{
		if (!m_geometry)
			return;
		// The cast gives both branches a common type, as a main window pointer and this panel's
		// pointer do not convert to each other.
		QWidget* parent = mainWindow() ? static_cast<QWidget*>(mainWindow()) : this;
		const QString path = QtHelpers::getOpenFilename(parent, tr("Load matrices"), "loadCBCTMatrices", "");
		std::unique_ptr<ProjectionMatrixIoAlgorithm> io = makeMatrixIo();
		// The index of the combo box is the format's number.
		io->p_matrixFormat = ProjectionMatrixIoAlgorithm::MatrixSerializationFormat(m_form->comboBoxMatrixFormat->currentIndex());
		io->p_path = Filesystem::Path(path.toStdString());
		io->p_mode = ProjectionMatrixIoAlgorithm::Load;
		const Properties before = settings();
		// Counted before compute(), because loading replaces the matrices and the report names
		// both numbers, for instance "0 stored" and "400 read from" the path.
		const size_t matricesBefore = m_geometry->m_projMatrices.size();
		io->compute();
		// The geometry is switched over to matrices, and the change reported, only after a
		// successful load. After a failure the flags keep their values and no signal is emitted
		// here.
		if (io->status() == 0)
		{
			LOG_INFO(kConeBeamGeometryControllerCategory, "Successfully loaded matrices from file.");
			m_geometry->m_useFanBeam = false;
			m_geometry->m_useMatrices = true;
			// The stored matrices are not among the settings: the load says what it replaced.
			reportEdit(before, {{"projection matrices", std::to_string(matricesBefore) + " stored",
								 std::to_string(m_geometry->m_projMatrices.size()) + " read from " + path.toStdString()}});
			// Emitted by hand, because updateGUI() sets the check box without its signal and
			// onSetUseMatrices() therefore does not run.
			emit useMatrices();
			updateGUI();
			emit geometryChanged();
		}
		else
			LOG_ERROR(kConeBeamGeometryControllerCategory, "Error occurred during loading matrices from file.");
	}

	// Writes the geometry out without changing it, so unlike the other slots it takes no snapshot,
	// reports no edit and emits no signal.
	void ConeBeamGeometryController::onExportGeometry()
	{
		if (!m_geometry)
			return;
		QWidget* parent = mainWindow() ? static_cast<QWidget*>(mainWindow()) : this;
		const QString folder = QtHelpers::getExistingDirectory(parent, tr("Export folder"), "exportCBCTGeometry");
		std::unique_ptr<ProjectionMatrixIoAlgorithm> io = makeMatrixIo();
		io->p_matrixFormat = ProjectionMatrixIoAlgorithm::MatrixSerializationFormat(m_form->comboBoxMatrixFormat->currentIndex());
		io->p_outputFilename = std::string();
		io->p_path = Filesystem::Path(folder.toStdString());
		io->p_mode = ProjectionMatrixIoAlgorithm::Save;
		io->compute();
		if (io->status() != 0)
			LOG_ERROR(kConeBeamGeometryControllerCategory, "Error occurred during saving matrices from file.");
		else
			LOG_INFO(kConeBeamGeometryControllerCategory, "Successfully saved matrices to file.");
	}

	void ConeBeamGeometryController::onSetIsoMatrix(const mat4& mat)
	{
		if (!m_geometry)
			return;
		const Properties before = settings();
		m_geometry->setIsoMatrix(mat);
		reportEdit(before);
		// Reads the matrix back from the geometry, so the widget shows what the geometry holds
		// after setIsoMatrix(), and the parameter fields are brought in line with it.
		updateGUI();
		// Here the set's signal precedes geometryChanged, the reverse of the order in
		// setParameter() and setRotationCentre().
		emitDataChanged();
		emit geometryChanged();
	}

	void ConeBeamGeometryController::onDataDeleting(Data* data)
	{
		// Only the panel's own set matters. The null test keeps a null argument from matching a
		// panel that has no data.
		if (data && data == m_data)
		{
			m_data = nullptr;
			// Dropped together with the set, as the geometry taken in setData() lives in the set's
			// metadata and would dangle. From then on the slots find no geometry and return.
			m_geometry = nullptr;
		}
	}
}
