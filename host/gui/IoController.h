#pragma once

#include "host/gui/DefaultAlgorithmController.h"

class QLineEdit;
class QToolButton;

namespace Ostrelan
{
	class IoAlgorithm;

	/// The panel of a file algorithm: the generic parameter panel with a location chooser in place of
	/// the "location" setting. The chooser offers a file or a folder as the algorithm's
	/// `supportedLocations` says (both when it takes both), for opening or for saving as its `ioMode`
	/// says; choices are remembered under "<algorithm id>/location". Compute sets the location and loads
	/// (the loaded data join the data model) or saves. The flags are those of `DefaultAlgorithmController`.
	class IoController : public DefaultAlgorithmController
	{
		Q_OBJECT
	public:
		IoController(IoAlgorithm* algorithm, const QString& title = QString(), bool showButtons = true, bool unusedFlag = true);
		~IoController() override;

		void init() override;
		/// Sets the location from the chooser, refuses a location that cannot be loaded, then runs.
		int onCompute() override;

		QLineEdit* locationEdit() const { return m_location; }
		/// The file button (null when only folders are taken) and the folder button (null when only files).
		QToolButton* fileButton() const { return m_fileButton; }
		QToolButton* folderButton() const { return m_folderButton; }
		IoAlgorithm* ioAlgorithm() const { return m_io; }

	protected:
		bool showsParameter(const std::string& key) const override;

	private:
		void choose(bool folder);
		QString filter() const;

		IoAlgorithm* m_io = nullptr;
		QLineEdit* m_location = nullptr;
		QToolButton* m_fileButton = nullptr;
		QToolButton* m_folderButton = nullptr;
	};
}
