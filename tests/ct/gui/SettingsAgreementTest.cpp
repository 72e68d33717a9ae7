// The command line (key=value and a settings file) and the window's fields take and refuse the same values:
// both check a value with its setting's description. A table of catalogue settings given an infinity,
// NaN or a value that fits, on the stand-in inputs the command line describes algorithms on; and a table of
// the purpose-built panels' own fields, typed into as a person does.

#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/SettingsFiles.h"

#include "app/Catalogue.h"
#include "app/CommandLine.h"
#include "app/ExitCode.h"
#include "app/Settings.h"

#include "host/core/Filesystem.h"
#include "host/core/LogConsoleHold.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataList.h"

#include <QAbstractSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace Ostrelan;

namespace
{
	struct AgreementRow
	{
		std::string id;
		std::string key;
		std::string value;
		bool taken;
	};

	/// Settings given before the row's value, so that the blocks it lies in exist.
	std::vector<std::pair<std::string, std::string>> leadOf(const std::string& id)
	{
		if (id == "Reconstruction")
			return {{"problem", "LeastSquaresProblem"}, {"solver", "FDK"}};
		return {};
	}

	/// The algorithm of the id made on the first stand-in inputs it takes, with the lead settings applied.
	std::unique_ptr<Algorithm> made(const std::string& id, const std::vector<App::SampleInputs>& samples)
	{
		const AlgorithmFactory::Descriptor* descriptor = App::findDescriptor(id);
		if (!descriptor)
			return nullptr;
		for (const App::SampleInputs& s : samples)
			if (descriptor->test(DataList(s.data())))
			{
				std::unique_ptr<Algorithm> algorithm = descriptor->create(DataList(s.data()));
				App::Step lead;
				lead.algorithm = id;
				lead.settings = leadOf(id);
				std::ostringstream err;
				EXPECT_EQ(App::applySettings(*algorithm, id, lead, err), App::Exit::Success) << err.str();
				return algorithm;
			}
		return nullptr;
	}

	/// A settings file that gives the lead settings and the one key path.
	void writeFile(const std::string& file, const std::string& id, const std::string& key, const std::string& value)
	{
		const Properties root = TestSupport::settingsWithOne(id, leadOf(id), key, value);
		ASSERT_TRUE(PropertiesIO::saveToXML(root, Filesystem::Path(file)));
	}
}

TEST(SettingsAgreement, TheCommandLineAndTheWindowTakeTheSameValues)
{
	CT::PluginTest::ensurePlugin();
	const LogConsoleHold quiet;
	const std::vector<App::SampleInputs> samples = App::sampleInputs();
	const std::string file = testing::TempDir() + "/ostrelan-settings-agreement-" + std::to_string(::getpid()) + ".xml";
	const AgreementRow rows[] = {
		{"Reconstruction", "shiftAndScale", "0 inf", false},
		{"Reconstruction", "shiftAndScale", "nan 1", false},
		{"Reconstruction", "shiftAndScale", "0 2", true},
		{"Reconstruction", "VolumeDescriptor/center", "0 0 inf", false},
		{"Reconstruction", "VolumeDescriptor/center", "0 0 -inf", false},
		{"Reconstruction", "VolumeDescriptor/center", "0 0 5", true},
		{"SheppLogan", "smooth", "inf", false},
		{"SheppLogan", "smooth", "0", true},
		{"RingArtifactReduction", "diffThreshold", "inf", false},
		{"RingArtifactReduction", "diffThreshold", "-inf", false},
		{"ConeBeamSimulation", "duration", "inf", false},
		{"ConeBeamSimulation", "duration", "2", true},
		{"ConeBeamSimulation", "i0", "inf", false},
		{"ConeBeamSimulation", "i0", "0", true},
		{"ConeBeamSimulation", "i0", "-1", false},
		{"ConeBeamCalibration", "pixelSize", "-inf", false},
		{"ConeBeamCalibration", "pointExtractionGradientThreshold", "inf", false},
		{"ConeBeamCalibration", "pointExtractionIsoThreshold", "-inf", false},
		{"GeometrySelfCalibration", "Optimizer/tolerance", "-inf", false},
		{"GeometrySelfCalibration", "Optimizer/tolerance", "0.001", true},
		{"BeamHardeningCompensation", "lambda", "inf", false},
		{"BeamHardeningCompensation", "lambda", "-inf", false},
		{"BeamHardeningCompensation", "lambda", "0.5", true},
	};
	for (const AgreementRow& row : rows)
	{
		SCOPED_TRACE(row.id + " " + row.key + "=" + row.value);
		// The command line: key=value, then a settings file, each on a fresh algorithm.
		std::unique_ptr<Algorithm> byKey = made(row.id, samples);
		ASSERT_TRUE(byKey);
		App::Step step;
		step.algorithm = row.id;
		step.settings = {{row.key, row.value}};
		std::ostringstream keyErr;
		const int keyCode = App::applySettings(*byKey, row.id, step, keyErr);
		EXPECT_EQ(keyCode, row.taken ? App::Exit::Success : App::Exit::RefusedArgument) << keyErr.str();

		std::unique_ptr<Algorithm> byFile = made(row.id, samples);
		writeFile(file, row.id, row.key, row.value);
		App::Step fromFile;
		fromFile.algorithm = row.id;
		fromFile.settingsFile = file;
		std::ostringstream fileErr;
		EXPECT_EQ(App::applySettings(*byFile, row.id, fromFile, fileErr), keyCode) << fileErr.str();

		// The window's field.
		std::unique_ptr<Algorithm> inPanel = made(row.id, samples);
		DefaultAlgorithmController panel(inPanel.get(), "Settings", true, true);
		panel.init();
		EXPECT_EQ(panel.writeParameter(row.key, row.value), keyCode == App::Exit::Success) << panel.lastMessage().toStdString();
		if (keyCode != App::Exit::Success)
		{
			// The same reason: what the command line prints after the setting's name.
			const std::string said = keyErr.str();
			const std::string named = "setting \"" + row.key + "\": ";
			const size_t at = said.find(named);
			ASSERT_NE(at, std::string::npos) << said;
			const size_t from = at + named.size();
			const std::string reason = said.substr(from, said.find('\n', from) - from);
			EXPECT_TRUE(panel.lastMessage().contains(QString::fromStdString(reason)))
				<< panel.lastMessage().toStdString() << "\n" << reason;
		}
	}
	std::filesystem::remove(file);
}

namespace
{
	struct FieldRow
	{
		std::string id;
		std::string key;
		/// The object name of the panel's field that edits the setting.
		std::string field;
		std::string value;
	};

	/// What key=value does with the value on the algorithm made on the stand-in inputs: taken or not.
	bool commandLineTakes(const FieldRow& row, const std::vector<App::SampleInputs>& samples, std::string& said)
	{
		std::unique_ptr<Algorithm> algorithm = made(row.id, samples);
		EXPECT_TRUE(algorithm);
		if (!algorithm)
			return false;
		App::Step step;
		step.algorithm = row.id;
		step.settings = {{row.key, row.value}};
		std::ostringstream err;
		const int code = App::applySettings(*algorithm, row.id, step, err);
		said = err.str();
		return code == App::Exit::Success;
	}

	/// The algorithm's purpose-built panel opened in a main window on the first stand-in inputs it takes, as
	/// the window opens it from its catalogue.
	AlgorithmController* openPanel(MainWindowBase& window, const std::string& id)
	{
		const AlgorithmFactory::Descriptor* descriptor = App::findDescriptor(id);
		if (!descriptor)
			return nullptr;
		for (App::SampleInputs& s : App::sampleInputs())
			if (descriptor->test(DataList(s.data())))
			{
				std::vector<Data*> selected;
				for (std::unique_ptr<Data>& d : s.owned)
				{
					selected.push_back(d.get());
					window.dataModel()->add(std::move(d), "input");
				}
				window.selectData(selected);
				return window.openAlgorithm(descriptor->id);
			}
		return nullptr;
	}
}

// The purpose-built panels' fields take exactly what the command line takes: a value typed into the field
// and confirmed reaches the setting when key=value is taken, and the setting keeps its value when key=value
// is refused. Before, the simulation panel's air intensity held 0.1 to 1 while its setting states 0 and up:
// the command line took i0=1000 and the field could not be given it; the geometry editor's detector size
// took 0, which its setting refuses, and not 12000, which it takes.
TEST(SettingsAgreement, ThePurposeBuiltPanelsTakeWhatTheCommandLineTakes)
{
	CT::PluginTest::ensurePlugin();
	const LogConsoleHold quiet;
	const std::vector<App::SampleInputs> samples = App::sampleInputs();
	const FieldRow rows[] = {
		{"ConeBeamSimulation", "i0", "spinBoxI0", "1000"},
		{"ConeBeamSimulation", "i0", "spinBoxI0", "0.05"},
		{"ConeBeamSimulation", "i0", "spinBoxI0", "0.5"},
		{"ConeBeamSimulation", "i0", "spinBoxI0", "-1"},
		{"ConeBeamSimulation", "width", "spinBoxWidth", "64"},
		// The geometry editor's detector size states 1 and up; its field held 0 to 9999.99.
		{"ConeBeamGeometry", "detSizeX", "doubleSpinBoxGeomDSX", "0.5"},
		{"ConeBeamGeometry", "detSizeX", "doubleSpinBoxGeomDSX", "12000"},
		{"ConeBeamGeometry", "sourceDetDistance", "doubleSpinBoxGeomSD", "1500"},
		{"ConeBeamCalibration", "pixelSize", "doubleSpinBoxPixelSize", "0.3"},
		{"ConeBeamCalibration", "pointExtractionMinDiameter", "doubleSpinBoxMinDiameter", "4"},
	};
	for (const FieldRow& row : rows)
	{
		SCOPED_TRACE(row.id + " " + row.key + "=" + row.value + " in " + row.field);
		std::string said;
		const bool taken = commandLineTakes(row, samples, said);

		MainWindowBase window;
		AlgorithmController* panel = openPanel(window, row.id);
		ASSERT_NE(panel, nullptr) << window.lastError().toStdString();
		auto* widget = dynamic_cast<QWidget*>(panel);
		ASSERT_NE(widget, nullptr);
		auto* field = widget->findChild<QAbstractSpinBox*>(QString::fromStdString(row.field));
		ASSERT_NE(field, nullptr);
		field->selectAll();
		QTest::keyClicks(field, QString::fromStdString(row.value));
		QTest::keyClick(field, Qt::Key_Return);
		Properties after;
		panel->algorithm()->configuration(&after);
		std::string kept;
		ASSERT_TRUE(after.param(row.key, kept));
		EXPECT_EQ(settingKeptAsGiven(row.value, kept), taken) << "the setting holds \"" << kept << "\"; the command line said: " << said;
	}
}
