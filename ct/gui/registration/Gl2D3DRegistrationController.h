#pragma once

#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/ImageView2D.h"
#include "host/lib/SharedImageSet.h"

#include <memory>
#include <vector>

class QCheckBox;
class QPushButton;

namespace Ostrelan
{
	class Data;
	class DisplayOptions2d;
	class OptimizationDialog;
}

namespace Ostrelan::CT
{
	class ConeBeamGeometryController;
	class GeometryAlgorithmController;
	class Gl2D3DRegistration;

	/// The panel of the DRR registration: the registration's settings and, in extra 2-D views of the
	/// display, the DRR over the shot with the weight image (or the local similarity map), one view or one
	/// per shot. The current similarity shows in the main window's status bar. It keeps the registration's
	/// optimiser in step with the geometry mode (through its optimisation dialog), and links the
	/// registration to a geometry panel so that each refreshes the other. Buttons: "Show weights",
	/// "Show similarity", "Copy DRR", "Reset".
	///
	/// Two registrations can play two roles: the DRR registration, whose DRRs, weights and similarity are
	/// shown, and the optimised registration, which Compute runs. Both are the panel's own registration
	/// until a panel that embeds this one sets them (`setRegDRR`, `setRegOptimize`).
	class Gl2D3DRegistrationController : public DefaultAlgorithmController
	{
		Q_OBJECT
	public:
		explicit Gl2D3DRegistrationController(Gl2D3DRegistration* algorithm);
		~Gl2D3DRegistrationController() override;

		void init() override;
		void onAlgorithmParametersChanged() override;
		/// Without a linked geometry panel: runs the optimised registration with the dialog's optimiser,
		/// then announces `geometryChanged`. With one: the host's run, the geometry panel refreshed once.
		int onCompute() override;
		void onParameterChanged(const std::string& key) override;
		/// The host's refill of the parameter widgets, then a refresh of the views.
		void updatePropertiesWidget();

		/// Refreshes every view and the similarity in the status bar.
		void selectionChanged();
		/// Makes the registration the one whose DRRs, weights and similarity are shown. Only as many of its
		/// shots as the panel's registration has are used.
		void setRegDRR(Gl2D3DRegistration& registration);
		/// Makes the registration the one Compute runs; the dialog takes over its optimiser if it has one.
		void setRegOptimize(Gl2D3DRegistration& registration);
		/// Runs the optimised registration's compute and nothing else.
		void computeSilent();
		/// A moved volume refreshes the views when the registration renders with the volume's matrix.
		void transformationChanged(const Data* data);

		Gl2D3DRegistration* regDRR() const { return m_regDRR; }
		Gl2D3DRegistration* regOptimize() const { return m_regOptimize; }
		bool multipleDRRs() const { return m_multipleViews; }
		/// The dialog of the optimisation settings (made at construction, hidden).
		OptimizationDialog* optimizationDialog() const { return m_dialog.get(); }
		/// The geometry panel made for a registration that made its own shots (null otherwise).
		ConeBeamGeometryController* geometryPanel() const { return m_geometryPanel; }
		/// The open "Geometry" panel found by init (null when none).
		GeometryAlgorithmController* linkedGeometryController() const { return m_linkedGeometry; }
		/// The shot set of an index (one per shot of the panel's registration); null out of range.
		SharedImageSet* shotSet(int which) const;

		QCheckBox* showWeightsBox() const { return m_showWeights; }
		QCheckBox* showSimilarityBox() const { return m_showSimilarity; }
		QPushButton* copyDrrButton() const { return m_copyDrr; }
		QPushButton* resetButton() const { return m_reset; }

		/// The first view.
		Q_INVOKABLE ImageView2D* view() const;
		Q_INVOKABLE std::vector<ImageView2D*> views() const { return m_views; }
		/// One view (false) or one view per shot (true).
		Q_INVOKABLE void setMultipleDRRs(bool multipleDRRs);
		/// The weight set of the index; null out of range.
		Q_INVOKABLE SharedImageSet* weightImage(int which) const;

		// What the four widgets do.
		void showWeights(bool show);
		void showSimilarity(bool show);
		void copyDrr();
		void reset();

	signals:
		/// After a compute through the panel and after "Reset".
		void geometryChanged();

	public slots:
		void onGeometryChanged();
		void onWeightsChanged();

	private:
		void setUpOptimizer();
		void fillDialogParameters();
		void linkGeometryPanel();
		void copyDisplayOptions(const DisplayOptions2d& options);
		ImageView2D* makeView();
		void removeView(ImageView2D* view);
		/// Number of shots of the DRR registration the panel can show (never more than its shot sets).
		int usableShots() const;

		Gl2D3DRegistration* m_alg = nullptr;
		bool m_multipleViews = false;
		QCheckBox* m_showSimilarity = nullptr;
		Gl2D3DRegistration* m_regDRR = nullptr;
		Gl2D3DRegistration* m_regOptimize = nullptr;
		/// Held by the main window's controller area once added; owned here until then.
		ConeBeamGeometryController* m_geometryPanel = nullptr;
		std::vector<ImageView2D*> m_views;
		GeometryAlgorithmController* m_linkedGeometry = nullptr;
		std::vector<std::unique_ptr<SharedImageSet>> m_shotSets;
		std::vector<std::unique_ptr<SharedImageSet>> m_weightSets;

		QCheckBox* m_showWeights = nullptr;
		QPushButton* m_copyDrr = nullptr;
		QPushButton* m_reset = nullptr;
		std::unique_ptr<OptimizationDialog> m_dialog;
		bool m_initialised = false;
	};
}
