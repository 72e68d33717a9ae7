#pragma once

#include "ct/gui/AlgorithmReconstructionDecoratorController.h"

class QPushButton;

namespace Ostrelan
{
	class Algorithm;
}

namespace Ostrelan::CT
{
	/// The panel of a decorator whose run is a search that changes the projections' geometry (auto-focus,
	/// self-calibration): the reconstruction decorator panel with two buttons after the settings. "Compute"
	/// runs the search through the main window (progress and Cancel; nothing joins the history or the data
	/// model; a failure shows in the status bar and the log), the second button undoes what searches did.
	class DecoratorSearchController : public AlgorithmReconstructionDecoratorController
	{
	public:
		void init() override;

		QPushButton* runButton() const { return m_compute; }
		QPushButton* resetButton() const { return m_reset; }

	protected:
		/// The buttons' object names and the reset button's text; the log category and the name of the
		/// search in the message of a failed run without a main window.
		struct Names
		{
			const char* computeObject;
			const char* resetText;
			const char* resetObject;
			const char* category;
			const char* search;
		};

		DecoratorSearchController(Algorithm* algorithm, const Names& names);
		~DecoratorSearchController() override;

		/// Runs the search; its status (an error without an algorithm).
		int runSearch();
		/// What the reset button does.
		virtual void reset() = 0;
		void refreshDisplay();

	private:
		Algorithm* m_search = nullptr;
		Names m_names;
		QPushButton* m_compute = nullptr;
		QPushButton* m_reset = nullptr;
	};
}
