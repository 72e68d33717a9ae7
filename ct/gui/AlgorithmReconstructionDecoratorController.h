#pragma once

#include "host/gui/DefaultAlgorithmController.h"

#include <QPointer>

#include <memory>

namespace Ostrelan::CT
{
	class AlgorithmReconstructionDecoratorInterface;
	class ReconstructionAlgorithmController;

	/// The panel of an algorithm that runs a reconstruction as one of its steps: the generic parameter
	/// panel of the algorithm, and beside it, as a panel of its own in the controller area (collapsed, its
	/// runs kept out of the history), the reconstruction panel of the embedded reconstruction, in which the
	/// user sets up what the algorithm runs. Both go together. The embedded panel can be closed on its own
	/// (its close button): this panel and its runs go on without it, and the volumes of those runs' embedded
	/// reconstructions are then handed to nobody.
	class AlgorithmReconstructionDecoratorController : public DefaultAlgorithmController
	{
	public:
		/// Borrows the algorithm, which must embed a reconstruction (`AlgorithmReconstructionDecoratorInterface`).
		explicit AlgorithmReconstructionDecoratorController(Algorithm* algorithm);
		/// Removes the embedded panel (its boxes and plot leave the display with it).
		~AlgorithmReconstructionDecoratorController() override;

		void init() override;

		/// The embedded reconstruction's panel; null before init, for an algorithm without an embedded
		/// reconstruction and once the user closed that panel.
		ReconstructionAlgorithmController* reconstructionPanel() const;

	protected:
		/// The run; a volume the embedded reconstruction handed over is not written by a later run.
		int onCompute() override;

	private:
		void removeReconstructionPanel();

		AlgorithmReconstructionDecoratorInterface* m_decorator = nullptr;
		/// Held by the main window's controller area while there is a main window (which deletes it when its
		/// close button is clicked), else owned here.
		QPointer<ReconstructionAlgorithmController> m_reconstructionPanel;
		std::unique_ptr<ReconstructionAlgorithmController> m_ownedPanel;
	};
}
