#pragma once

#include "ct/gui/GeometryEdits.h"
#include "host/core/Properties.h"
#include "host/gui/Controller.h"
#include "host/gui/TransformationMatrixWidget.h"

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class Data;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class ConeBeamGeometry;
	class ConeBeamGeometryAlgorithm;
	class ProjectionMatrixIoAlgorithm;

	/// The panel that edits a legacy parametric cone-beam geometry in place: the geometry of a projection
	/// set's cone-beam metadata or a bare geometry that another algorithm owns. Every edit is written at
	/// once and announced with `geometryChanged`; per-frame matrices are loaded from a file and exported
	/// into a folder through the projection-matrix IO algorithm. Other panels embed it (the simulation, the
	/// registrations), some without an algorithm, handing it a set with `setData`.
	class ConeBeamGeometryController : public QWidget, public AlgorithmController
	{
		Q_OBJECT
	public:
		struct Form;

		/// The algorithm may be null: the panel then edits nothing until `setData` gives it a set.
		explicit ConeBeamGeometryController(ConeBeamGeometryAlgorithm* algorithm);
		~ConeBeamGeometryController() override;

		void init() override;

		/// Switches to the set's legacy geometry (none for a null set or one without cone-beam metadata).
		void setData(SharedImageSet* data);
		/// The value of the volume-size spin box.
		double volumeSize() const;

		SharedImageSet* data() const { return m_data; }
		ConeBeamGeometry* geometry() const { return m_geometry; }
		ConeBeamGeometryAlgorithm* geometryAlgorithm() const { return m_algorithm; }
		TransformationMatrixWidget* isoMatrixWidget() const { return m_isoMatrixWidget; }
		/// Whose geometry a panel without a set edits, as its edits are reported ("Cone-beam Simulation").
		void setOwnerName(const std::string& name) { m_ownerName = name; }

	signals:
		/// After every change of the geometry made by the panel.
		void geometryChanged();
		/// After the panel set the geometry's "useMatrices".
		void useMatrices();

	public slots:
		void updateGUI();
		void onSetSourceDetDistance(double val);
		void onSetSourcePatDistance(double val);
		void onSetDetSizeX(double val);
		void onSetDetSizeY(double val);
		void onSetDetOffsetX(double val);
		void onSetDetRotation(double val);
		void onSetDetShearX(double val);
		void onSetDetShearY(double val);
		void onSetReconSize(double val);
		void onSetReconOffsetX(double val);
		void onSetReconOffsetY(double val);
		void onSetReconOffsetZ(double val);
		void onSetReconRotX(double val);
		void onSetReconRotY(double val);
		void onSetAngleStart(double val);
		void onSetIsoMatRotCtrX(double val);
		void onSetIsoMatRotCtrY(double val);
		void onSetIsoMatRotCtrZ(double val);
		void onSetAngleRange(double val);
		void onSetAngleTilt(double val);
		void onSetIntensityScaling(double val);
		void onSetUseMatrices(bool flag);
		void onToggleMotion(bool flag);
		void onLoadMatrices();
		void onExportGeometry();
		void onSetIsoMatrix(const Ostrelan::mat4& mat);
		void onDataDeleting(Ostrelan::Data* data);

	private:
		/// The geometry's settings as an edit is reported: its configuration, the motion switch and, with a
		/// set, the metadata's intensity scaling.
		Properties settings() const;
		/// Reports what the edit changed since `before` (log, status bar, the set unsaved), plus `extra`.
		void reportEdit(const Properties& before, std::vector<GeometryChange> extra = {});
		/// Writes a parameter of the geometry; `full` also refreshes the widgets and tells the set.
		void setParameter(int index, double value, bool full);
		void setRotationCentre(int axis, double value);
		void emitDataChanged();
		/// The IO algorithm on the set, or on the bare geometry with the algorithm's image size and frames.
		std::unique_ptr<ProjectionMatrixIoAlgorithm> makeMatrixIo() const;

		std::unique_ptr<Form> m_form;
		SharedImageSet* m_data = nullptr;
		ConeBeamGeometry* m_geometry = nullptr;
		ConeBeamGeometryAlgorithm* m_algorithm = nullptr;
		TransformationMatrixWidget* m_isoMatrixWidget = nullptr;
		std::string m_ownerName;
	};
}
