#pragma once

#include "ct/gui/ConeBeamGeometryController.h"
#include "ct/gui/registration/Gl2D3DRegistrationController.h"
#include "ct/gui/registration/XRay2D3DRegistrationInitializationController.h"
#include "host/gui/MaskEditorController.h"
#include "host/core/Properties.h"
#include "host/gui/DefaultAlgorithmController.h"

#include <QPointer>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QPushButton;
class QTabWidget;
class QTableView;

namespace Ostrelan
{
	class Data;
	class DisplayWidgetMulti;
	class ImageView2D;
	class MainWindowBase;
	class MaskEditorController;
	class OptimizationDialog;
	class TransformationMatrixWidget;
	class ViewGroup;
	namespace GUI
	{
		class View;
	}
}

namespace Ostrelan::CT
{
	class XRay2D3DRegistrationAlgorithm;
	namespace internal
	{
		class HistoryEntryTableModel;
	}

	/// The panel of the X-ray 2D/3D registration: the shots in a 2-D view, volume and shots in a 3-D view
	/// group, one initialisation sub-panel per initialisation mode (only the current mode's shown), the
	/// iso matrix of the shots' legacy geometry, the history of stored configurations, and buttons to
	/// (re-)initialise, finalise, show the masks and render one DRR per shot. It embeds, collapsed in the
	/// main window's controller area, the geometry editor of the shots, the DRR registration panel of the
	/// finest level and the mask editor; and it runs the optimisation of one level from an optimisation
	/// dialog of its own.
	///
	/// Views it makes itself (a 2-D view when the registration owns its shots, a view group when it
	/// registers to volumes of its own) are removed when it closes; views it was given or found stay.
	class XRay2D3DRegistrationAlgorithmController : public DefaultAlgorithmController
	{
		Q_OBJECT
	public:
		static constexpr const char* kCategory = "CT.XRay2D3DRegistration.Controller";

		/// The view group and the 2-D view may be null: `init` then finds or makes them.
		explicit XRay2D3DRegistrationAlgorithmController(XRay2D3DRegistrationAlgorithm* algorithm,
														 ViewGroup* viewGroup = nullptr, ImageView2D* view = nullptr);
		~XRay2D3DRegistrationAlgorithmController() override;

		void init() override;
		int onCompute() override;
		void onAlgorithmParametersChanged() override;
		void onParameterChanged(const std::string& key) override;
		/// Refills the parameter panel, leaving out the per-shot, nested, history and volume blocks and the
		/// current history entry (they have panels of their own).
		void updatePropertiesWidget();

		/// Installs the sub-panel of the Custom mode (only after `init`); it sits right below the mode box.
		void setCustomInitializationController(std::unique_ptr<XRay2D3DRegistrationInitializationController>&& controller);
		/// Drops the nested panels and closes the registration (on the next turn of the event loop) when its
		/// shots or its own volumes are being removed.
		void dataRemoved(Data* data);

		XRay2D3DRegistrationAlgorithm* registration() const { return m_alg; }
		ImageView2D* shotsView() const { return m_shotsView; }
		ViewGroup* regViewGroup() const { return m_regViewGroup; }
		bool ownsShotsView() const { return m_ownsShotsView; }
		bool ownsRegViewGroup() const { return m_ownsRegViewGroup; }
		bool showMasks() const { return m_showMasks; }
		/// The sub-panel of a slot (0 manual, 1 point and direction, 2 key points, 3 custom); null when empty.
		XRay2D3DRegistrationInitializationController* initializationController(int slot) const;
		ConeBeamGeometryController* geometryController() const { return m_geometryController; }
		Gl2D3DRegistrationController* regController() const { return m_regController; }
		MaskEditorController* maskController() const { return m_maskController; }
		OptimizationDialog* optimizationDialog() const { return m_optDialog.get(); }
		internal::HistoryEntryTableModel* historyModel() const { return m_historyModel.get(); }
		QWidget* initializationPage() const { return m_initPage; }
		QComboBox* modeCombo() const { return m_modeCombo; }
		QTabWidget* tabs() const { return m_tabs; }
		QTableView* historyView() const { return m_historyView; }
		TransformationMatrixWidget* isoMatrixWidget() const { return m_isoMatrixWidget; }
		QPushButton* initializeButton() const { return m_initializeButton; }
		QPushButton* finalizeButton() const { return m_finalizeButton; }
		QPushButton* multipleDrrButton() const { return m_multipleDrrButton; }
		QPushButton* toggleMasksButton() const { return m_toggleMasksButton; }
		QCheckBox* advancedBox() const { return m_advancedBox; }
		/// The configuration the parameter panel was last filled from (after the blocks were taken out).
		const Properties& shownConfiguration() const { return m_shownConfiguration; }

	signals:
		/// Whatever the views show changed.
		void sceneChanged();

	public slots:
		void onSceneChanged();
		/// Shows and optimises the level in the DRR panel and fills the optimisation dialog (made on the
		/// first valid level); an invalid level changes nothing. A downsampled level is prepared first when
		/// the levels are not built yet; a cancelled preparation changes nothing either.
		void onResolutionLevelChanged(int currentResolution);

	protected slots:
		/// Optimises the current resolution level with the dialog's settings.
		void onOptDialogRun();

	protected:
		bool showsParameter(const std::string& key) const override;

	private:
		// The steps of `init`, in their order.
		/// Without a complete registration, a window or a display: only the parameters, and why.
		void initParametersOnly();
		void chooseViews(DisplayWidgetMulti& display);
		/// Shows volumes and shots in the chosen views and remembers what it added to borrowed ones.
		void showDataInViews(DisplayWidgetMulti& display);
		/// Hides the display's first views where the panel shows views of its own instead.
		void hideViewsReplacedByOwn(DisplayWidgetMulti& display);
		/// The tabs: initialisation page (with the initialise button), iso matrix, history.
		void createTabs(MainWindowBase& window);
		void createInitializationPage(MainWindowBase& window);
		void fillModeCombo(int mode);
		/// Annotations on shots or volumes switch the initialisation to key points.
		void startWithKeyPointsOnAnnotations(MainWindowBase& window);
		void createGeometryTab();
		void createHistoryTab();
		/// The host panel (parameters, Compute) below the tabs, then the panel's buttons.
		void createHostPanelAndButtons();
		void createNestedGeometryPanel(MainWindowBase& window);
		void createNestedDrrPanel(MainWindowBase& window);
		void createNestedMaskPanel(MainWindowBase& window);
		void connectButtons();
		/// Progress, geometry, level and focus signals of the registration and its nested panels.
		void connectRegistration();

		void onModeChanged(int mode);
		void onReinitialize();
		void updateMasksDisplay();
		void onMultipleDrrs(bool checked);
		void onGeometryChanged();
		/// The shots view shows exactly the shots, the group's 3-D views exactly volumes and shots, its slice views
		/// exactly the volumes.
		void showRegistrationData();
		void createInitializationControllers();
		/// The shots view shows the shots' focused frame.
		void showFocusedShot();
		void setInitializationController(int slot, std::unique_ptr<XRay2D3DRegistrationInitializationController> controller);
		void updateComputeEnabled();
		void removeNestedControllers();
		/// Every DRR view carries the manual placement interaction, for its own shot or the shots' focus.
		void updateManualInteractions();
		void removeManualInteractions();
		template <class C>
		void removeNested(QPointer<C>& controller);
		/// Levels whose registration exists now (only level 0 before the levels are built).
		int levelCount() const;
		/// Builds the registration's downsampled levels, when missing, in a background run of the window
		/// with its bar and Cancel. False when they are still missing (cancelled, or another run is going).
		bool prepareResolutionLevels();

		XRay2D3DRegistrationAlgorithm* m_alg = nullptr;
		QPointer<ConeBeamGeometryController> m_geometryController;
		QPointer<Gl2D3DRegistrationController> m_regController;
		QPointer<MaskEditorController> m_maskController;
		ImageView2D* m_shotsView = nullptr;
		ViewGroup* m_regViewGroup = nullptr;
		bool m_ownsShotsView = false;
		bool m_ownsRegViewGroup = false;
		bool m_showMasks = false;
		std::array<std::unique_ptr<XRay2D3DRegistrationInitializationController>, 4> m_initControllers;
		QWidget* m_initPage = nullptr;
		QComboBox* m_modeCombo = nullptr;
		std::unique_ptr<internal::HistoryEntryTableModel> m_historyModel;

		std::unique_ptr<OptimizationDialog> m_optDialog;
		QTabWidget* m_tabs = nullptr;
		QTableView* m_historyView = nullptr;
		TransformationMatrixWidget* m_isoMatrixWidget = nullptr;
		QPushButton* m_initializeButton = nullptr;
		QPushButton* m_finalizeButton = nullptr;
		QPushButton* m_multipleDrrButton = nullptr;
		QPushButton* m_toggleMasksButton = nullptr;
		QCheckBox* m_advancedBox = nullptr;
		Properties m_shownConfiguration;
		/// Data the panel put into views it did not make (hidden there again when it closes).
		std::vector<std::pair<QPointer<GUI::View>, Data*>> m_shownInBorrowedViews;
		/// The display's first views the panel hid for views of its own (shown again when it closes).
		std::vector<QPointer<QWidget>> m_hiddenViews;
		/// DRR views the panel gave a manual interaction.
		std::vector<QPointer<ImageView2D>> m_manualViews;
		bool m_closeScheduled = false;
		bool m_initialised = false;
	};
}
