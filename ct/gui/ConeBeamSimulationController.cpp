/*
 * Builds the simulation panel in code and keeps three things in step: the form's fields, the
 * simulation's settings, and what the 3-D views show of its geometry. User changes run a slot that
 * writes to the simulation, and updateGUI carries the stored values back with silent setters, so a
 * refresh does not set off the slots again. init must run after construction, because it creates
 * the geometry editor and the drawing, sets the field limits and only then connects the signals.
 * For a simulation with an editor, preset and motion changes are announced through the editor's
 * own geometryChanged signal, so they take the same path as edits made there. Compute runs the
 * simulation and moves its projections into the data model. The drawing and the offset point are
 * lent to views as raw pointers, so they are taken out of the views before they are freed.
 */
#include "ct/gui/ConeBeamSimulationController.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/gui/ConeBeamGeometryController.h"
#include "ct/gui/ConeBeamGeometryVisualisation.h"
#include "ct/io/ConeBeamGeometryAlgorithm.h"
#include "ct/simulation/ConeBeamSimulation.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlView.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/InteractiveObject.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PointBasedAnnotationManipulator.h"
#include "host/gui/QtHelpers.h"
#include "host/gui/SettingFields.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>

namespace Ostrelan::CT
{
	namespace
	{
		using RenderMode3d = ConeBeamDisplayOptions::RenderMode3d;

		/// The pixel types of the data-type box, by index.
		constexpr std::array<PixelType, 8> kDataTypes = {PixelType::Float, PixelType::HFloat, PixelType::Int,
			PixelType::UInt, PixelType::Short, PixelType::UShort, PixelType::Byte, PixelType::UByte};

		// The result is a position in kDataTypes, which is also the item index of the data-type
		// box: UShort gives 5. A type that is not in the table falls back to 0, the Float entry.
		int dataTypeIndex(PixelType type)
		{
			for (size_t i = 0; i < kDataTypes.size(); ++i)
				if (kDataTypes[i] == type)
					return int(i);
			return 0;
		}

		// The answer goes to setMotion as its last argument. It takes the plain combo index, so
		// the motion box's item order has to agree with the MotionPreset values.
		bool jitterPreset(int preset)
		{
			return preset == int(ConeBeamSimulation::MotionPreset::DeviceJitter) ||
				preset == int(ConeBeamSimulation::MotionPreset::IsoJitter);
		}

		// One component beyond the tolerance is enough. The offset boxes step in tenths, so a
		// typed 0.1 counts, while rounding residue such as 1e-15 is taken as zero.
		bool offsetShown(const Eigen::Vector3d& ofs)
		{
			return std::abs(ofs.x()) > 1e-12 || std::abs(ofs.y()) > 1e-12 || std::abs(ofs.z()) > 1e-12;
		}
	}

	// Holds plain pointers to the panel's widgets. Qt's parent chain owns the widgets, so
	// destroying the Form deletes none of them, and the pointers are null until build has run.
	struct ConeBeamSimulationController::Form
	{
		QLabel* labelGeom = nullptr;
		QComboBox* comboBoxSimGeom = nullptr;
		QLabel* labelMotion = nullptr;
		QComboBox* comboBoxSimMotion = nullptr;
		QComboBox* comboBoxProjection = nullptr;
		QSpinBox* spinBoxWidth = nullptr;
		QSpinBox* spinBoxHeight = nullptr;
		QSpinBox* spinBoxFrames = nullptr;
		QComboBox* comboBoxDataType = nullptr;
		QDoubleSpinBox* spinBoxI0 = nullptr;
		QCheckBox* checkBoxPoissonNoise = nullptr;
		QCheckBox* checkBoxShowGeometry = nullptr;
		QCheckBox* checkBoxContinuousOutput = nullptr;
		QCheckBox* checkBoxMotionParams = nullptr;
		QGroupBox* groupBoxMotionParams = nullptr;
		std::array<QSpinBox*, 3> pos{};
		std::array<QDoubleSpinBox*, 3> amp{};
		std::array<QDoubleSpinBox*, 3> ofs{};
		QSpinBox* spinBoxPar = nullptr;
		QCheckBox* checkBoxPlot = nullptr;
		QPushButton* pushButtonOffset = nullptr;
		QPushButton* pushButtonCompute = nullptr;

		static QString tr(const char* text) { return ConeBeamSimulationController::tr(text); }

		static QLabel* label(const char* name, const char* text, QWidget* parent, bool right = true)
		{
			auto* l = new QLabel(tr(text), parent);
			l->setObjectName(name);
			if (right)
				l->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
			return l;
		}

		// The item order carries meaning: the slots cast the current index straight to a preset or
		// look it up in a table, so items must not be reordered or inserted on their own.
		static QComboBox* combo(const char* name, std::initializer_list<const char*> items, QWidget* parent)
		{
			auto* c = new QComboBox(parent);
			c->setObjectName(name);
			for (const char* item : items)
				c->addItem(tr(item));
			c->setCurrentIndex(0);
			return c;
		}

		// The range is set before the value because a spin box clamps to its current range. With
		// Qt's default maximum of 99, a start value of 512 would otherwise end up as 99.
		static QSpinBox* spin(const char* name, int minimum, int maximum, int value, QWidget* parent)
		{
			auto* s = new QSpinBox(parent);
			s->setObjectName(name);
			s->setRange(minimum, maximum);
			s->setValue(value);
			return s;
		}

		// One decimal means the box rounds what it is given: a stored amplitude of 1.26 is shown
		// as 1.3, and 1.3 is what the next onMotionParsChanged reads back.
		static QDoubleSpinBox* doubleSpin(const char* name, QWidget* parent)
		{
			auto* s = new QDoubleSpinBox(parent);
			s->setObjectName(name);
			s->setDecimals(1);
			s->setRange(-999.9, 999.9);
			s->setValue(0.0);
			return s;
		}

		static QCheckBox* check(const char* name, const char* text, QWidget* parent)
		{
			auto* c = new QCheckBox(tr(text), parent);
			c->setObjectName(name);
			return c;
		}

		// Creates the widgets and layouts but connects nothing; the signals are wired in init,
		// once the fields hold the simulation's values. It is meant to run once per panel, as each
		// call would create a new set of widgets.
		void build(QWidget* panel)
		{
			// A name given beforehand is kept, so code that looks the panel up by its own name
			// still finds it.
			if (panel->objectName().isEmpty())
				panel->setObjectName("ConeBeamSimulationController");
			panel->resize(525, 426);
			panel->setWindowTitle(tr("Cone-beam Simulation"));
			auto* gridLayout_2 = new QGridLayout(panel);
			gridLayout_2->setObjectName("gridLayout_2");
			gridLayout_2->setContentsMargins(0, 0, 0, 0);
			auto* widget = new QWidget(panel);
			widget->setObjectName("widget");
			widget->setProperty("expandable", true);
			gridLayout_2->addWidget(widget, 0, 0);
			auto* verticalLayout_2 = new QVBoxLayout(widget);
			verticalLayout_2->setObjectName("verticalLayout_2");
			auto* grid = new QGridLayout();
			grid->setObjectName("gridLayout_3");
			verticalLayout_2->addLayout(grid);

			labelGeom = label("labelGeom", "Geometry:", widget, false);
			labelGeom->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
			// The index becomes a GeometryPreset in onGeometryModeChanged. updateGUI also relies
			// on the positions: items 3, 4 and 5, the two shots and EOS, lock the frame count.
			comboBoxSimGeom = combo("comboBoxSimGeom", {"Half scan", "Full scan", "Short scan", "Single X-Ray shot",
				"Biplanar shot", "EOS", "C-Arm", "Cardiovascular C-Arm"}, widget);
			comboBoxSimGeom->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
			grid->addWidget(labelGeom, 0, 0);
			grid->addWidget(comboBoxSimGeom, 0, 1, 1, 5);
			labelMotion = label("labelMotion", "Motion:", widget, false);
			labelMotion->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
			// Item 0 has to stay the one without motion, since the slots and updateGUI test for
			// index 0 to disable the motion parameters and drop the offset point.
			comboBoxSimMotion = combo("comboBoxSimMotion", {"No Motion", "Following Detector", "Nod after 25%",
				"Nod after 50%", "Nod after 75%", "Device Jitter ", "Ramp", "Iso-jitter"}, widget);
			grid->addWidget(labelMotion, 1, 0);
			grid->addWidget(comboBoxSimMotion, 1, 1, 1, 5);
			grid->addWidget(label("label_11", "Projection:", widget, false), 2, 0);
			comboBoxProjection = combo("comboBoxProjection", {"Photon count projection", "Log-converted attenuation projection"}, widget);
			grid->addWidget(comboBoxProjection, 2, 1, 1, 5);

			grid->addWidget(label("label", "width:", widget), 3, 0);
			spinBoxWidth = spin("spinBoxWidth", 1, 9999, 512, widget);
			spinBoxWidth->setMinimumWidth(45);
			grid->addWidget(spinBoxWidth, 3, 1);
			grid->addWidget(label("label_2", "height:", widget), 3, 2);
			spinBoxHeight = spin("spinBoxHeight", 1, 9999, 512, widget);
			grid->addWidget(spinBoxHeight, 3, 3);
			grid->addWidget(label("label_3", "frames:", widget), 3, 4);
			spinBoxFrames = spin("spinBoxFrames", 1, 9999, 400, widget);
			grid->addWidget(spinBoxFrames, 3, 5);

			auto* label_6 = label("label_6", "data type:", widget);
			label_6->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
			grid->addWidget(label_6, 4, 0);
			// These items must keep the order of kDataTypes, because onBasicParsChanged uses the
			// index to pick the pixel type and dataTypeIndex does the reverse.
			comboBoxDataType = combo("comboBoxDataType", {"Float", "HFloat", "Int", "UInt", "Short", "UShort", "Byte", "UByte"}, widget);
			grid->addWidget(comboBoxDataType, 4, 1, 1, 2);
			grid->addWidget(label("label_4", "air value intensity:", widget), 4, 3);
			spinBoxI0 = new QDoubleSpinBox(widget);
			spinBoxI0->setObjectName("spinBoxI0");
			spinBoxI0->setDecimals(4);
			spinBoxI0->setRange(0.1, 1.0);
			spinBoxI0->setSingleStep(0.1);
			spinBoxI0->setValue(1.0);
			grid->addWidget(spinBoxI0, 4, 4, 1, 2);

			checkBoxPoissonNoise = check("checkBoxPoissonNoise", "Poisson noise (only for photon count projections)", widget);
			grid->addWidget(checkBoxPoissonNoise, 5, 0, 1, 6);
			checkBoxShowGeometry = check("checkBoxShowGeometry", "Show geometry visualisation", widget);
			grid->addWidget(checkBoxShowGeometry, 6, 0, 1, 6);
			checkBoxContinuousOutput = check("checkBoxContinuousOutput", "Continuously update output after compute", widget);
			grid->addWidget(checkBoxContinuousOutput, 7, 0, 1, 6);
			checkBoxMotionParams = check("checkBoxMotionParams", "Advanced motion parameter settings", widget);
			grid->addWidget(checkBoxMotionParams, 8, 0, 1, 6);

			groupBoxMotionParams = new QGroupBox(tr("Motion Parameters"), widget);
			groupBoxMotionParams->setObjectName("groupBoxMotionParams");
			verticalLayout_2->addWidget(groupBoxMotionParams);
			auto* group = new QGridLayout(groupBoxMotionParams);
			group->addWidget(label("label_8", "position:", groupBoxMotionParams), 0, 0);
			const char* posNames[3] = {"spinBoxPosStart", "spinBoxPosTurn", "spinBoxPosEnd"};
			const char* ampNames[3] = {"doubleSpinBoxAmpStart", "doubleSpinBoxAmpTurn", "doubleSpinBoxAmpEnd"};
			const char* ofsNames[3] = {"doubleSpinBoxOfsX", "doubleSpinBoxOfsY", "doubleSpinBoxOfsZ"};
			// Column 0 of the group holds the row labels, so the three boxes of each row go to
			// columns 1 to 3.
			for (int i = 0; i < 3; ++i)
			{
				pos[size_t(i)] = spin(posNames[i], 0, 999, 0, groupBoxMotionParams);
				group->addWidget(pos[size_t(i)], 0, i + 1);
			}
			group->addWidget(label("label_9", "amplitude:", groupBoxMotionParams), 1, 0);
			for (int i = 0; i < 3; ++i)
			{
				amp[size_t(i)] = doubleSpin(ampNames[i], groupBoxMotionParams);
				group->addWidget(amp[size_t(i)], 1, i + 1);
			}
			group->addWidget(label("label_10", "offset:", groupBoxMotionParams), 2, 0);
			for (int i = 0; i < 3; ++i)
			{
				ofs[size_t(i)] = doubleSpin(ofsNames[i], groupBoxMotionParams);
				group->addWidget(ofs[size_t(i)], 2, i + 1);
			}
			auto* horizontalLayout_4 = new QHBoxLayout();
			horizontalLayout_4->setObjectName("horizontalLayout_4");
			horizontalLayout_4->addWidget(label("label_5", "par:", groupBoxMotionParams));
			// Values above 3 are the ones for which the offset is shown as a point in the views;
			// see onMotionChanged and updateGUI.
			spinBoxPar = spin("spinBoxPar", 0, 6, 0, groupBoxMotionParams);
			horizontalLayout_4->addWidget(spinBoxPar);
			checkBoxPlot = check("checkBoxPlot", "Show plot", groupBoxMotionParams);
			horizontalLayout_4->addWidget(checkBoxPlot);
			pushButtonOffset = new QPushButton(tr("Choose Offset"), groupBoxMotionParams);
			pushButtonOffset->setObjectName("pushButtonOffset");
			horizontalLayout_4->addWidget(pushButtonOffset);
			group->addLayout(horizontalLayout_4, 3, 0, 1, 4);

			pushButtonCompute = new QPushButton(tr("Compute"), widget);
			pushButtonCompute->setObjectName("pushButtonCompute");
			verticalLayout_2->addWidget(pushButtonCompute);
		}
	};

	// A null simulation is accepted: the slots that need it return early, and init stops before
	// wiring anything. The pointer is only stored here, and the destructor does not delete it.
	ConeBeamSimulationController::ConeBeamSimulationController(ConeBeamSimulation* simulation)
		: QWidget(nullptr)
		, AlgorithmController(simulation)
		, m_form(std::make_unique<Form>())
		, m_simulation(simulation)
	{
		m_form->build(this);
		// Matches the unticked box for advanced motion parameters; onMotionParsChanged shows the
		// group once that box is ticked.
		m_form->groupBoxMotionParams->hide();
		if (m_simulation)
			m_simulation->geometry().m_useMatrices = false;
	}

	// Both removals run before the members are destroyed, because the views were handed raw
	// pointers to objects that the unique_ptr members are about to free.
	ConeBeamSimulationController::~ConeBeamSimulationController()
	{
		removeGeometryViews();
		removeOffsetPoint();
	}

	ViewGroup* ConeBeamSimulationController::viewGroup() const
	{
		DisplayWidgetMulti* d = display();
		return d ? d->viewGroup(0) : nullptr;
	}

	// The flag alone is not enough: with m_useMatrices set but either list empty, the presets stay
	// open to the user. It dereferences the simulation unchecked, so callers test it first, as
	// updateGUI does.
	bool ConeBeamSimulationController::matricesInUse() const
	{
		const ConeBeamGeometry& g = m_simulation->geometry();
		return g.m_useMatrices && !g.m_projMatrices.empty() && !g.m_modelViewMatrices.empty();
	}

	// Can be called more than once: onDataDeleting may run it before the destructor does, and the
	// second call finds both members empty.
	void ConeBeamSimulationController::removeGeometryViews()
	{
		if (m_visualisation)
		{
			// The view is held by a QPointer, which turns null when the view is destroyed first.
			// In that case there is nothing to take the drawing out of, and it is just freed.
			if (m_visualisationView)
				m_visualisationView->glView()->removeObject(m_visualisation.get());
			m_visualisation.reset();
			if (DisplayWidgetMulti* d = display())
				d->update();
		}
		if (m_editor)
		{
			// The member is cleared before the editor goes, so code that runs during the removal
			// no longer finds an editor here. The panel deletes the editor itself only if the
			// window never took it, is gone, or reports that it did not remove it.
			ConeBeamGeometryController* editor = m_editor;
			m_editor = nullptr;
			if (!m_editorInWindow || !mainWindow() || !mainWindow()->removeController(editor))
				delete editor;
		}
	}

	// The order matters: the editor and the drawing come first, then the field limits, then
	// updateGUI loads the stored values, and only after that are the slots connected and called
	// once.
	void ConeBeamSimulationController::init()
	{
		// Our host's panel frames have no compute action of their own, so the panel keeps its button.
		m_form->pushButtonCompute->setVisible(true);
		if (!m_simulation)
			return;
		// One input, or no input and no reference projections, means the geometry is the user's to
		// choose. With two inputs, for example, the else branch hides those choices and neither
		// editor nor drawing is created.
		const auto& madeOn = m_simulation->factoryInfo().data;
		const bool volumeOnly = madeOn.size() == 1 || (madeOn.empty() && !m_simulation->referenceProj());
		if (volumeOnly)
		{
			if (ConeBeamGeometryAlgorithm* geometryAlgorithm = m_simulation->geometryAlg())
			{
				// A copy of the simulation's own factory info under another name, so the geometry
				// algorithm is recorded as made on the same data.
				Algorithm::FactoryInfo info = m_simulation->factoryInfo();
				info.name = "Cone-beam Geometry";
				geometryAlgorithm->setFactoryInfo(info);
				auto editor = std::make_unique<ConeBeamGeometryController>(geometryAlgorithm);
				editor->setTitle("Cone-beam Geometry");
				editor->setOwnerName(title().empty() ? "Cone-beam Simulation" : title());
				editor->setMainWindow(mainWindow());
				editor->init();
				// Stored before ownership moves on. Being a QPointer, it clears itself if the
				// editor is destroyed elsewhere. Without a main window the editor is released from
				// the unique_ptr, and removeGeometryViews deletes it later.
				m_editor = editor.get();
				if (MainWindowBase* window = mainWindow())
					m_editorInWindow = window->addController(std::move(editor)) != nullptr;
				else
					editor.release();
			}
			m_visualisation = std::make_unique<ConeBeamGeometryVisualisation>(m_simulation->geometry(), m_simulation->p_frames.value());
			m_visualisation->setVolume(&m_simulation->volume());
			// Starts hidden, in agreement with the unticked geometry box; onShowGeometry later
			// switches the mode and the sources together.
			m_visualisation->setRenderMode(RenderMode3d::Off);
			m_visualisation->setRenderSource(false);
			// Without a display the drawing still exists and receives frame counts, but it is in
			// no view.
			m_visualisationView = display() ? display()->view3D(0) : nullptr;
			if (m_visualisationView)
				m_visualisationView->glView()->addObject(m_visualisation.get());
		}
		else
		{
			m_form->labelGeom->hide();
			m_form->labelMotion->hide();
			m_form->comboBoxSimGeom->hide();
			m_form->comboBoxSimMotion->hide();
			m_form->checkBoxShowGeometry->hide();
			m_form->checkBoxMotionParams->hide();
		}
		// Connected after the editor's own init, so signals it emits while setting itself up do
		// not reach this panel.
		if (m_editor)
		{
			connect(m_editor, &ConeBeamGeometryController::geometryChanged, this, [this] { onEditorGeometryChanged(); });
			connect(m_editor, &ConeBeamGeometryController::useMatrices, this, [this] { onEditorUseMatrices(); });
		}
		// The number fields hold what the settings' ranges allow, as the command line and settings files do.
		SettingFields::limit(*m_form->spinBoxWidth, *m_simulation, m_simulation->p_width.name());
		SettingFields::limit(*m_form->spinBoxHeight, *m_simulation, m_simulation->p_height.name());
		SettingFields::limit(*m_form->spinBoxFrames, *m_simulation, m_simulation->p_frames.name());
		SettingFields::limit(*m_form->spinBoxI0, *m_simulation, m_simulation->p_i0.name());
		// Has to come before onBasicParsChanged at the end, which writes every field back.
		// Otherwise the form's defaults of 512 x 512 x 400 would replace the stored size and frame
		// count. They do stand where a stored value is 0.
		updateGUI();

		using C = ConeBeamSimulationController;
		Form& f = *m_form;
		connect(f.comboBoxProjection, &QComboBox::currentIndexChanged, this, &C::onBasicParsChanged);
		for (QSpinBox* box : {f.spinBoxWidth, f.spinBoxHeight, f.spinBoxFrames})
			connect(box, &QSpinBox::valueChanged, this, &C::onBasicParsChanged);
		connect(f.comboBoxDataType, &QComboBox::currentIndexChanged, this, &C::onBasicParsChanged);
		connect(f.checkBoxPoissonNoise, &QCheckBox::toggled, this, &C::onBasicParsChanged);
		connect(f.spinBoxI0, &QDoubleSpinBox::valueChanged, this, &C::onBasicParsChanged);
		connect(f.comboBoxSimGeom, &QComboBox::currentIndexChanged, this, &C::onGeometryModeChanged);
		// Qt calls slots in the order they were connected, so a new geometry preset is stored
		// first and the motion is applied to it afterwards.
		connect(f.comboBoxSimGeom, &QComboBox::currentIndexChanged, this, &C::onMotionChanged);
		connect(f.comboBoxSimMotion, &QComboBox::currentIndexChanged, this, &C::onMotionChanged);
		// The same signal already runs onBasicParsChanged, connected earlier, so the new frame
		// count is stored before the editor is refreshed.
		connect(f.spinBoxFrames, &QSpinBox::valueChanged, this, &C::onMotionChanged);
		f.checkBoxPlot->hide();
		connect(f.checkBoxPlot, &QCheckBox::toggled, this, &C::onMotionChanged);
		// Runs after onMotionChanged, whose updateGUI may have refilled the motion boxes from the
		// simulation; the values passed to setMotion are therefore the refreshed ones.
		connect(f.comboBoxSimMotion, &QComboBox::currentIndexChanged, this, &C::onMotionParsChanged);
		connect(f.checkBoxMotionParams, &QCheckBox::toggled, this, &C::onMotionParsChanged);
		for (QSpinBox* box : f.pos)
			connect(box, &QSpinBox::valueChanged, this, &C::onMotionParsChanged);
		for (QDoubleSpinBox* box : f.amp)
			connect(box, &QDoubleSpinBox::valueChanged, this, &C::onMotionParsChanged);
		for (QDoubleSpinBox* box : f.ofs)
			connect(box, &QDoubleSpinBox::valueChanged, this, &C::onMotionParsChanged);
		connect(f.spinBoxPar, &QSpinBox::valueChanged, this, &C::onMotionParsChanged);
		connect(f.pushButtonOffset, &QPushButton::clicked, this, &C::onChooseOffset);
		if (MainWindowBase* window = mainWindow())
			connect(window->dataModel(), &DataModel::dataAboutToBeRemoved, this, &C::onDataDeleting);
		connect(f.pushButtonCompute, &QPushButton::clicked, this, &C::onCompute);
		f.checkBoxShowGeometry->setChecked(false);
		f.checkBoxContinuousOutput->setChecked(m_simulation->p_continuousUpdates.value());
		// These two use clicked rather than toggled, so setChecked from code does not call them
		// and only the user's action does.
		connect(f.checkBoxShowGeometry, &QCheckBox::clicked, this, [this](bool on) { onShowGeometry(on); });
		connect(f.checkBoxContinuousOutput, &QCheckBox::clicked, this, [this](bool on) { onContinuousOutput(on); });

		// Brings the simulation in line with the fields once, for instance where a stored 0 left a
		// field at its default.
		onBasicParsChanged();
		onMotionParsChanged();
	}

	// Writes all basic settings on any change instead of tracking which field moved. A refused
	// value leaves the stored one as it was, and the next updateGUI shows that again unless it is
	// 0.
	void ConeBeamSimulationController::onBasicParsChanged()
	{
		if (!m_simulation)
			return;
		Form& f = *m_form;
		// Each value passes the settings' own check, as on the command line; a refused one is not written.
		ConeBeamSimulation& s = *m_simulation;
		SettingFields::write(s, s.p_width.name(), SettingFields::text(f.spinBoxWidth->value()));
		SettingFields::write(s, s.p_height.name(), SettingFields::text(f.spinBoxHeight->value()));
		SettingFields::write(s, s.p_frames.name(), SettingFields::text(f.spinBoxFrames->value()));
		// The index is -1 when nothing is selected, hence the range test before the table lookup.
		// What gets written is the number of the PixelType, not the index.
		const int type = f.comboBoxDataType->currentIndex();
		if (type >= 0 && type < int(kDataTypes.size()))
			SettingFields::write(s, s.p_dataType.name(), SettingFields::text(int(kDataTypes[size_t(type)])));
		SettingFields::write(s, s.p_projType.name(), SettingFields::text(f.comboBoxProjection->currentIndex()));
		SettingFields::write(s, s.p_i0.name(), SettingFields::text(f.spinBoxI0->value()));
		SettingFields::write(s, s.p_addPoissonNoise.name(), f.checkBoxPoissonNoise->isChecked() ? "1" : "0");
		// Takes the stored count, not the box's, so the drawing never uses a number that the
		// settings refused.
		if (m_visualisation)
			m_visualisation->setNumFrames(m_simulation->p_frames.value());
	}

	void ConeBeamSimulationController::onGeometryModeChanged()
	{
		if (!m_simulation)
			return;
		m_simulation->p_geometryPreset = ConeBeamSimulation::GeometryPreset(m_form->comboBoxSimGeom->currentIndex());
		if (m_editor)
		{
			m_editor->updateGUI();
			// Emitted on the editor's behalf: it reaches onEditorGeometryChanged, which recomputes
			// the projections when continuous output is on, just as after an edit in the editor
			// itself.
			emit m_editor->geometryChanged();
		}
		updateGUI();
	}

	void ConeBeamSimulationController::onMotionChanged()
	{
		if (!m_simulation)
			return;
		Form& f = *m_form;
		m_simulation->p_motionPreset = ConeBeamSimulation::MotionPreset(f.comboBoxSimMotion->currentIndex());
		const Eigen::Vector3d ofs(f.ofs[0]->value(), f.ofs[1]->value(), f.ofs[2]->value());
		const int preset = int(m_simulation->p_motionPreset.value());
		// The point needs all three: a motion, par above 3 and an offset that is not zero. With
		// par 4 and offset (0, 12.5, 0) it is shown; lowering par to 3 removes it.
		if (preset != 0 && f.spinBoxPar->value() > 3 && offsetShown(ofs))
			showOffsetPoint(ofs);
		else
			removeOffsetPoint();
		if (DisplayWidgetMulti* d = display())
			d->update();
		if (m_editor)
		{
			m_editor->updateGUI();
			emit m_editor->geometryChanged();
		}
		updateGUI();
	}

	// Also the end of the path for an offset placed in a view, since onManipulatorEvent fills the
	// boxes and then calls this.
	void ConeBeamSimulationController::onMotionParsChanged()
	{
		if (!m_simulation)
			return;
		Form& f = *m_form;
		f.groupBoxMotionParams->setVisible(f.checkBoxMotionParams->isChecked());
		const int index = f.comboBoxSimMotion->currentIndex();
		// Nothing is selected, which is no preset to store, so the fields are refreshed from the
		// simulation instead.
		if (index == -1)
		{
			updateGUI();
			return;
		}
		m_simulation->p_motionPreset = ConeBeamSimulation::MotionPreset(index);
		f.groupBoxMotionParams->setEnabled(f.checkBoxMotionParams->isChecked() && index != 0);
		// The motion's numbers pass the check of the simulation's "motion" block, once it has one.
		const auto words = [](const auto& boxes) {
			// Joins the three boxes with single spaces, so positions 0, 50 and 100 become "0 50
			// 100", the text form handed to the check.
			std::string text;
			for (const auto* box : boxes)
				text += (text.empty() ? "" : " ") + SettingFields::text(box->value());
			return text;
		};
		// The checks stop at the first refusal, and setMotion gets either all four values or none,
		// so the motion is never left half updated.
		const bool taken = SettingFields::check(*m_simulation, "motion/par", SettingFields::text(f.spinBoxPar->value())) &&
						   SettingFields::check(*m_simulation, "motion/pos", words(f.pos)) &&
						   SettingFields::check(*m_simulation, "motion/amp", words(f.amp)) &&
						   SettingFields::check(*m_simulation, "motion/ofs", words(f.ofs));
		if (index != 0 && taken)
			m_simulation->setMotion(f.spinBoxPar->value(),
				Eigen::Vector3i(f.pos[0]->value(), f.pos[1]->value(), f.pos[2]->value()),
				Eigen::Vector3d(f.amp[0]->value(), f.amp[1]->value(), f.amp[2]->value()),
				Eigen::Vector3d(f.ofs[0]->value(), f.ofs[1]->value(), f.ofs[2]->value()), jitterPreset(index));
		if (DisplayWidgetMulti* d = display())
			d->update();
	}

	// Replaces any earlier point with one that has a manipulator. The panel registers as listener,
	// so moving the point comes back through onManipulatorEvent into the offset boxes.
	void ConeBeamSimulationController::onChooseOffset()
	{
		removeOffsetPoint();
		auto* point = new GlPoint();
		auto manipulator = std::make_unique<PointBasedAnnotationManipulator>(point);
		manipulator->addListener(this);
		// The next click in a view places the point.
		manipulator->setInteractionMode(Manipulator::Place, false);
		// Set only after the manipulator is configured; an event raised before this is dropped,
		// because onManipulatorEvent returns while there is no offset point.
		m_offsetPoint = std::make_unique<OffsetPoint>(point, std::move(manipulator), true);
		m_offsetGroup = viewGroup();
		if (m_offsetGroup)
			m_offsetGroup->addObject(m_offsetPoint.get());
	}

	// Acts only on Changed events and only once the point has a position. The data pointer is read
	// as a ManipulatorEvent without a type check, so senders have to pass exactly that.
	void ConeBeamSimulationController::onManipulatorEvent(Manipulator* manipulator, void* data)
	{
		if (!manipulator || !data || !m_offsetPoint || static_cast<const ManipulatorEvent*>(data)->code != Manipulator::Changed)
			return;
		const GlPoint* point = m_offsetPoint->object();
		if (!point || point->points().empty())
			return;
		// The boxes are filled silently and the slot is called once at the end. With signals, the
		// first box would send the new x together with the old y and z. The boxes round to tenths,
		// so 12.34 arrives as 12.3.
		const Eigen::Vector3d& p = point->points().front();
		for (int i = 0; i < 3; ++i)
			QtHelpers::setSilent(m_form->ofs[size_t(i)], p[i]);
		onMotionParsChanged();
	}

	// A result is kept only when the status is 0 and there is a main window to hold it; otherwise
	// the output ends with the local list.
	void ConeBeamSimulationController::onCompute()
	{
		if (!m_simulation)
			return;
		int status = 0;
		if (MainWindowBase* window = mainWindow())
		{
			// Through the window: its progress with Cancel, the rest of the window held still meanwhile,
			// and the run in the history; the output is handed over below.
			MainWindowBase::RunOptions options;
			options.takeOutput = false;
			options.what = tr("Compute");
			// The simulation reports through its progress only; the output is handed over below.
			options.background = true;
			status = window->runAlgorithm(m_simulation, options);
		}
		else
		{
			m_simulation->compute();
			status = m_simulation->status();
		}
		// Taken whatever the status, so the output of a failed run does not stay behind in the
		// simulation.
		OwningDataList output = m_simulation->takeOutput();
		if (status == 0)
			if (std::unique_ptr<SharedImageSet> set = output.extractFirstImage(Data::AnyKind, Data::XRay))
				if (MainWindowBase* window = mainWindow())
				{
					// The data list shows the set's own name; a nameless row is a blank line nobody finds, and
					// each run's row is told apart from the others ("Simulated projections 2").
					set->setName(window->dataModel()->uniqueName(set->name().empty() ? "Simulated projections" : set->name()));
					// The unique_ptr is empty after the move into the data model, so the plain
					// pointer is kept for the selection that follows.
					SharedImageSet* added = set.get();
					window->dataModel()->add(std::move(set), "", "");
					// As every run's result: selected, so that the views and the Display dock are about it.
					window->selectData({added});
				}
		updateGUI();
		if (m_editor)
			m_editor->updateGUI();
	}

	// Compares addresses only and does not look into the data. The two tests are independent,
	// because the reference projections may also be among the inputs the simulation was made on.
	void ConeBeamSimulationController::onDataDeleting(Data* data)
	{
		if (!data || !m_simulation)
			return;
		if (data == m_simulation->referenceProj())
			m_simulation->clearReferenceProj();
		// The simulation goes with the data it was made on: what draws or edits its geometry goes first.
		const auto& madeOn = m_simulation->factoryInfo().data;
		if (std::find(madeOn.begin(), madeOn.end(), data) != madeOn.end())
			removeGeometryViews();
	}

	// Reached by edits in the editor and by preset or motion changes in this panel. It does not
	// touch the motion parameters; updateGUI reloads those from the simulation.
	void ConeBeamSimulationController::onEditorGeometryChanged()
	{
		if (m_simulation->p_continuousUpdates.value())
			m_simulation->updateProjections(nullptr);
		if (!m_simulation->geometry().m_useMatrices)
		{
			// onEditorUseMatrices sets both presets to None. Once matrices are off, they come back
			// as half scan and no motion, not as what was chosen before.
			if (m_simulation->p_geometryPreset.value() == ConeBeamSimulation::GeometryPreset::None)
				m_simulation->p_geometryPreset = ConeBeamSimulation::GeometryPreset::HalfScan;
			if (m_simulation->p_motionPreset.value() == ConeBeamSimulation::MotionPreset::None)
				m_simulation->p_motionPreset = ConeBeamSimulation::MotionPreset::NoMotion;
		}
		updateGUI();
		if (m_editor)
			m_editor->updateGUI();
	}

	void ConeBeamSimulationController::onEditorUseMatrices()
	{
		// Stored matrices replace the presets, and the frame count follows their number: 180
		// projection matrices give 180 frames. Switching them off changes no preset here;
		// onEditorGeometryChanged does that.
		if (m_simulation->geometry().m_useMatrices)
		{
			m_simulation->p_geometryPreset = ConeBeamSimulation::GeometryPreset::None;
			m_simulation->p_motionPreset = ConeBeamSimulation::MotionPreset::None;
			m_simulation->p_frames = int(m_simulation->geometry().m_projMatrices.size());
		}
		updateGUI();
		if (m_editor)
			m_editor->updateGUI();
	}

	// Does nothing when the simulation has no drawing, as with reference projections, where the
	// box is hidden as well.
	void ConeBeamSimulationController::onShowGeometry(bool on)
	{
		if (!m_visualisation)
			return;
		m_visualisation->setRenderMode(on ? RenderMode3d::Trajectory : RenderMode3d::Off);
		m_visualisation->setRenderSource(on);
		if (DisplayWidgetMulti* d = display())
			d->update();
	}

	// Only stores the choice; it takes effect at the next geometry change and starts no
	// computation by itself.
	void ConeBeamSimulationController::onContinuousOutput(bool on)
	{
		if (m_simulation)
			m_simulation->p_continuousUpdates = on;
	}

	void ConeBeamSimulationController::showOffsetPoint(const Eigen::Vector3d& position)
	{
		// An existing point is moved, not replaced, so one made by onChooseOffset keeps its
		// manipulator.
		if (!m_offsetPoint)
		{
			m_offsetPoint = std::make_unique<OffsetPoint>(new GlPoint(), nullptr, true);
			m_offsetGroup = viewGroup();
			if (m_offsetGroup)
				m_offsetGroup->addObject(m_offsetPoint.get());
		}
		m_offsetPoint->object()->setPoint(position);
	}

	void ConeBeamSimulationController::removeOffsetPoint()
	{
		if (!m_offsetPoint)
			return;
		// Uses the group the point was added to, not the current viewGroup(), which may be another
		// one by now. The QPointer is null if that group is gone.
		if (m_offsetGroup)
			m_offsetGroup->removeObject(m_offsetPoint.get());
		m_offsetPoint.reset();
	}

	// Must stay free of signals: several slots call it at their end, and an audible change would
	// run them again.
	void ConeBeamSimulationController::updateGUI()
	{
		if (!m_simulation)
			return;
		Form& f = *m_form;
		const ConeBeamSimulation& s = *m_simulation;
		// A size or frame count of 0 means not set, so the box keeps its number.
		if (s.p_width.value() != 0)
			QtHelpers::setSilent(f.spinBoxWidth, s.p_width.value());
		if (s.p_height.value() != 0)
			QtHelpers::setSilent(f.spinBoxHeight, s.p_height.value());
		if (s.p_frames.value() != 0)
			QtHelpers::setSilent(f.spinBoxFrames, s.p_frames.value());
		const bool reference = s.referenceProj() != nullptr;
		const int geometryPreset = int(s.p_geometryPreset.value());
		const int motionPreset = int(s.p_motionPreset.value());
		if (!reference)
		{
			if (geometryPreset != -1)
				QtHelpers::setSilent(f.comboBoxSimGeom, geometryPreset);
			// Items 3 to 5 lock the frame count. The box is opened again as soon as another preset
			// is chosen.
			if (geometryPreset == 3 || geometryPreset == 4 || geometryPreset == 5)
				f.spinBoxFrames->setEnabled(false);
			else if (geometryPreset == -1)
			{
				// No preset is chosen. The fields are locked only while complete matrices supply
				// the geometry; without them the user can pick a preset again.
				const bool free = !matricesInUse();
				f.spinBoxFrames->setEnabled(free);
				f.comboBoxSimGeom->setEnabled(free);
			}
			else
				f.spinBoxFrames->setEnabled(true);
			if (motionPreset != -1)
				QtHelpers::setSilent(f.comboBoxSimMotion, motionPreset);
			else
				f.comboBoxSimMotion->setEnabled(!matricesInUse());
			f.groupBoxMotionParams->setEnabled(f.checkBoxMotionParams->isChecked() && motionPreset != 0 && motionPreset != -1);
		}
		QtHelpers::setSilent(f.comboBoxProjection, int(s.p_projType.value()));
		QtHelpers::setSilent(f.comboBoxDataType, dataTypeIndex(s.p_dataType.value()));
		QtHelpers::setSilent(f.checkBoxPoissonNoise, s.p_addPoissonNoise.value());
		// A stored 0 is shown as 1.0, full intensity, since the form gives this box a range that
		// starts at 0.1.
		QtHelpers::setSilent(f.spinBoxI0, s.p_i0.value() == 0.0 ? 1.0 : s.p_i0.value());
		if (m_visualisation)
			m_visualisation->setNumFrames(s.p_frames.value());
		if (!reference && s.motion())
		{
			const Properties& motion = *s.motion();
			int par = 0;
			Eigen::Vector3i pos = Eigen::Vector3i::Zero();
			Eigen::Vector3d amp = Eigen::Vector3d::Zero(), ofs = Eigen::Vector3d::Zero();
			motion.param("par", par);
			motion.param("pos", pos);
			motion.param("amp", amp);
			motion.param("ofs", ofs);
			// Filled silently, because an audible change of par would run onMotionParsChanged and
			// send the new par with the old positions, amplitudes and offset.
			QtHelpers::setSilent(f.spinBoxPar, par);
			for (int i = 0; i < 3; ++i)
			{
				QtHelpers::setSilent(f.pos[size_t(i)], pos[i]);
				QtHelpers::setSilent(f.amp[size_t(i)], amp[i]);
				QtHelpers::setSilent(f.ofs[size_t(i)], ofs[i]);
			}
			// The same rule as a change of the motion: the point only where it means something, so
			// that the refresh after a change of "par" does not bring back the point that change removed.
			if (offsetShown(ofs) && motionPreset != 0 && motionPreset != -1 && par > 3)
				showOffsetPoint(ofs);
		}
	}
}
