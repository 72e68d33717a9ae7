/*
 * Keeps the location of a file algorithm in step between a line edit, the file and folder dialogs
 * and the algorithm itself. The line edit is the working copy: a dialog's choice is written to
 * both the edit and the algorithm, while typed text reaches the algorithm only when Compute runs.
 * `init` creates the edit, so it has to run before `choose`. Without an algorithm the panel
 * behaves as its base class does.
 */
#include "host/gui/IoController.h"

#include "host/gui/MainWindowBase.h"
#include "host/gui/QtHelpers.h"
#include "host/lib/IoAlgorithm.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace Ostrelan
{
	IoController::IoController(IoAlgorithm* algorithm, const QString& title, bool showButtons, bool unusedFlag)
		: DefaultAlgorithmController(algorithm, title, showButtons, unusedFlag)
		, m_io(algorithm)
	{
		setObjectName("IoController");
	}

	IoController::~IoController() = default;

	bool IoController::showsParameter(const std::string& key) const { return key != "location"; }

	QString IoController::filter() const
	{
		if (!m_io)
			return {};
		QStringList patterns;
		// Extensions are expected without a leading dot: "png" and "tif" become "*.png *.tif", and
		// the dialog gets "Supported files (*.png *.tif);;All files (*)".
		for (const std::string& ext : m_io->supportedFileExtensions())
			patterns << "*." + QString::fromStdString(ext);
		if (patterns.isEmpty())
			return tr("All files (*)");
		return tr("Supported files (%1);;All files (*)").arg(patterns.join(' '));
	}

	void IoController::init()
	{
		DefaultAlgorithmController::init();
		if (!m_io)
			return;
		auto* row = new QWidget(this);
		row->setObjectName("locationRow");
		auto* h = new QHBoxLayout(row);
		h->setContentsMargins(0, 0, 0, 0);
		h->addWidget(new QLabel(m_io->ioMode() == IoAlgorithm::Save ? tr("Save to") : tr("Load from"), row));
		m_location = new QLineEdit(row);
		m_location->setObjectName("location");
		m_location->setText(QString::fromStdString(m_io->location()));
		h->addWidget(m_location, 1);
		// A bit mask, tested bit by bit: an algorithm that takes both kinds gets two buttons, and
		// the pointer of a kind it does not take stays null.
		const int kinds = m_io->supportedLocations();
		if (kinds & IoAlgorithm::File)
		{
			m_fileButton = new QToolButton(row);
			m_fileButton->setObjectName("chooseFile");
			m_fileButton->setText(tr("File..."));
			connect(m_fileButton, &QToolButton::clicked, this, [this]() { choose(false); });
			h->addWidget(m_fileButton);
		}
		if (kinds & IoAlgorithm::Folder)
		{
			m_folderButton = new QToolButton(row);
			m_folderButton->setObjectName("chooseFolder");
			m_folderButton->setText(tr("Folder..."));
			connect(m_folderButton, &QToolButton::clicked, this, [this]() { choose(true); });
			h->addWidget(m_folderButton);
		}
		// The chooser above the generic parameters.
		if (auto* top = qobject_cast<QVBoxLayout*>(QWidget::layout()))
			top->insertWidget(0, row);
	}

	void IoController::choose(bool folder)
	{
		const QString key = QString::fromStdString(m_io->factoryInfo().id + "/location");
		const QString caption = m_io->ioMode() == IoAlgorithm::Save ? tr("Save") : tr("Open");
		QString chosen;
		if (folder)
			chosen = QtHelpers::getExistingDirectory(this, caption, key);
		else if (m_io->ioMode() == IoAlgorithm::Save)
			chosen = QtHelpers::getSaveFilename(this, caption, key, filter());
		else
			chosen = QtHelpers::getOpenFilename(this, caption, key, filter());
		// An empty result means the dialog was cancelled, so the previous location stays.
		if (chosen.isEmpty())
			return;
		// The edit must follow the choice, because `onCompute` reads the edit first and would
		// otherwise put the old text back.
		m_location->setText(chosen);
		m_io->setLocation(chosen.toStdString());
	}

	int IoController::onCompute()
	{
		if (!m_io)
			return DefaultAlgorithmController::onCompute();
		// Trimming turns " /data/a.png " into "/data/a.png", and text of blanks alone counts as no
		// location.
		const std::string location = m_location ? m_location->text().trimmed().toStdString() : m_io->location();
		if (location.empty())
		{
			showMessage(tr("Choose where to %1 first").arg(m_io->ioMode() == IoAlgorithm::Save ? tr("save") : tr("load from")), true);
			return IoAlgorithm::InvalidInput;
		}
		m_io->setLocation(location);
		// Only loading is checked here; when saving, any non-empty location goes on to the run.
		if (m_io->ioMode() == IoAlgorithm::Load && !m_io->canLoad(location))
		{
			showMessage(tr("Cannot load \"%1\": no such file or folder of a supported kind").arg(QString::fromStdString(location)), true);
			return IoAlgorithm::InvalidInput;
		}
		return DefaultAlgorithmController::onCompute();
	}
}
