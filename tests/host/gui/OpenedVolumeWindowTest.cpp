// A volume opened from a native file is windowed as a new one is: onto its own values when the file
// carries no window or only level 0 / window 1, the placeholder a reconstruction writes before anyone
// windows its volume; a window saved by the user is kept.

#include "host/gui/DataModel.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <QTest>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

using namespace Ostrelan;

TEST(OpenedVolumeWindow, APlaceholderWindowIsFittedToTheValuesASavedOneIsKept)
{
	const std::string dir = testing::TempDir() + "/opened-window-" + std::to_string(::getpid());
	std::filesystem::create_directories(dir);
	struct Case
	{
		const char* what;
		std::optional<std::pair<double, double>> saved;
		double level, window;
	};
	// Values 100 to 163 (one per voxel of 4³): the 1st to 99th percentile is 101 to 162.
	const Case cases[] = {
		{"no display options", std::nullopt, 131.5, 61.0},
		{"the reconstruction's placeholder", std::make_pair(0.0, 1.0), 131.5, 61.0},
		{"a window of the user's", std::make_pair(120.0, 30.0), 120.0, 30.0},
	};
	for (const Case& c : cases)
	{
		const std::string file = dir + "/volume.ost";
		{
			MainWindowBase writer;
			auto set = std::make_unique<SharedImageSet>();
			auto image = TypedImage<float>::create(4, 4, 4);
			for (int i = 0; i < 64; ++i)
				static_cast<float*>(image->data())[i] = 100.f + float(i);
			set->add(std::unique_ptr<MemImage>(std::move(image)));
			if (c.saved)
			{
				auto& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set);
				options.setLevel(c.saved->first);
				options.setWindow(c.saved->second);
			}
			Data* raw = set.get();
			writer.dataModel()->add(std::move(set), "volume");
			ASSERT_TRUE(writer.saveFile(QString::fromStdString(file), {raw})) << writer.lastError().toStdString();
		}
		MainWindowBase window;
		window.resize(800, 600);
		window.show();
		ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
		ASSERT_TRUE(window.openFile(QString::fromStdString(file))) << window.lastError().toStdString();
		ASSERT_EQ(window.selectedData().size(), 1u);
		auto* set = dynamic_cast<SharedImageSet*>(window.selectedData().front());
		ASSERT_NE(set, nullptr);
		const DisplayOptions2d* options = LazyInstantiatedDataComponent<DisplayOptions2d>::find(*set);
		ASSERT_NE(options, nullptr) << c.what;
		EXPECT_NEAR(options->level(), c.level, 1e-9) << c.what;
		EXPECT_NEAR(options->window(), c.window, 1e-9) << c.what;
	}
	std::filesystem::remove_all(dir);
}
