#include "ct/gui/AlgorithmReconstructionDecoratorController.h"

#include "ct/gui/ReconstructionAlgorithmController.h"
#include "ct/reconstruction/frontend/AlgorithmReconstructionDecoratorInterface.h"
#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"

#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/Algorithm.h"

namespace Ostrelan::CT
{
	AlgorithmReconstructionDecoratorController::AlgorithmReconstructionDecoratorController(Algorithm* algorithm)
		: DefaultAlgorithmController(algorithm, QString(""), true, false)
		, m_decorator(dynamic_cast<AlgorithmReconstructionDecoratorInterface*>(algorithm))
	{
		// Runs go on a worker thread; the embedded reconstruction panel answers the reconstructions'
		// announcements on the GUI thread.
	}

	AlgorithmReconstructionDecoratorController::~AlgorithmReconstructionDecoratorController()
	{
		removeReconstructionPanel();
	}

	void AlgorithmReconstructionDecoratorController::removeReconstructionPanel()
	{
		if (m_ownedPanel)
			m_ownedPanel.reset();
		else if (m_reconstructionPanel && mainWindow())
			mainWindow()->removeController(m_reconstructionPanel);
		m_reconstructionPanel = nullptr;
	}

	ReconstructionAlgorithmController* AlgorithmReconstructionDecoratorController::reconstructionPanel() const
	{
		return m_reconstructionPanel.data();
	}

	int AlgorithmReconstructionDecoratorController::onCompute()
	{
		const int status = DefaultAlgorithmController::onCompute();
		// The user may have closed the embedded panel: then no volume was handed over, and none is let go.
		if (ReconstructionAlgorithmController* panel = reconstructionPanel())
			panel->letGoOfHandedOverVolume();
		return status;
	}

	void AlgorithmReconstructionDecoratorController::init()
	{
		removeReconstructionPanel();
		ReconstructionAlgorithm* reconstruction = m_decorator ? m_decorator->getReconAlgorithm() : nullptr;
		if (reconstruction)
		{
			auto panel = std::make_unique<ReconstructionAlgorithmController>(reconstruction);
			// Named after this panel as the window titled it (a second one numbered), so that the two
			// sub-panels of two such panels are told apart.
			const std::string name = algorithm() ? algorithm()->factoryInfo().name : std::string();
			const std::string owner = !title().empty() ? title() : name.empty() ? std::string("Reconstruction") : name.substr(name.find_last_of(';') + 1);
			panel->setTitle(owner + " - Reconstruction");
			// The window's status lines name a run by its algorithm's display name, which the embedded
			// reconstruction (made by no catalogue entry) lacks: it is named as its panel, so that its runs
			// read "Compute of Metal Artifact Reduction - Reconstruction finished".
			Algorithm::FactoryInfo info = reconstruction->factoryInfo();
			info.name = panel->title();
			reconstruction->setFactoryInfo(info);
			// Its volumes are named after what made them, like the panel, not as a reconstruction's own.
			panel->setResultName(panel->title());
			panel->setAddAlgorithmToHistory(false);
			m_reconstructionPanel = panel.get();
			if (MainWindowBase* window = mainWindow())
			{
				// The main window shows a panel it is given as it is: it is initialised first.
				panel->setMainWindow(window);
				panel->init();
				if (DefaultControllerDecorator* frame = window->addController(std::move(panel)))
					frame->setExpanded(false);
				else
					m_reconstructionPanel = nullptr;
			}
			else
			{
				panel->init();
				m_ownedPanel = std::move(panel);
			}
		}
		DefaultAlgorithmController::init();
	}
}
