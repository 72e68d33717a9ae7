// Runs that change the data they were opened on in place: a successful one says which data it changed and
// keeps the data before it as a row of their own; one that is cancelled or fails leaves the data exactly
// as they were.

#include "tests/host/gui/OneSetAlgorithm.h"

#include "host/core/Log.h"
#include "host/gui/DataModel.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/GuiProgress.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Ostrelan;

namespace
{
	using GuiTest::OneSetAlgorithm;
	using GuiTest::RegisteredAlgorithm;

	/// Multiplies every value of the image set it was made on by `factor`, in place and handing nothing
	/// over; then waits for a cancel (and reports the interrupted work as an error) or ends with
	/// `finalStatus`.
	class Scaling : public OneSetAlgorithm<Scaling>
	{
	public:
		using OneSetAlgorithm::OneSetAlgorithm;

		void compute() override
		{
			setStatus(Running);
			for (int i = 0; i < m_set->size(); ++i)
			{
				MemImage* image = m_set->mem(i);
				auto* values = static_cast<float*>(image->data());
				for (size_t k = 0; k < image->descriptor().size(); ++k)
					values[k] *= factor;
			}
			changed = true;
			if (waitForCancel)
			{
				const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
				while (!progress()->wasCanceled() && std::chrono::steady_clock::now() < end)
					std::this_thread::sleep_for(std::chrono::milliseconds(2));
				setStatus(Error);
				return;
			}
			setStatus(finalStatus);
		}

		static inline float factor = 2.0f;
		static inline bool waitForCancel = false;
		static inline int finalStatus = Success;
		static inline std::atomic<bool> changed{false};
	};

	class InPlaceRuns : public testing::Test
	{
	protected:
		void SetUp() override
		{
			m_sink = Log::addSink([this](const Log::Record& r) { logged.push_back({r.level, r.text}); });
		}
		void TearDown() override { Log::removeSink(m_sink); }

		struct Record
		{
			int level;
			std::string text;
		};
		std::vector<Record> logged;

	private:
		const RegisteredAlgorithm<Scaling> m_registered{"InPlaceTest", "Scale", "Tests;Scale Values"};
		int m_sink = -1;
	};

	/// Two 3×2×2 frames with distinct values, none of them exactly representable after a halving.
	std::unique_ptr<SharedImageSet> makeVolume()
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int f = 0; f < 2; ++f)
		{
			auto image = MemImage::create(ImageDescriptor(PixelType::Float, 3, 2, 2));
			auto* values = static_cast<float*>(image->data());
			for (size_t k = 0; k < image->descriptor().size(); ++k)
				values[k] = 0.1f * float(k + 1) + float(f);
			set->add(std::move(image));
		}
		set->setName("volume");
		return set;
	}

	std::vector<float> valuesOf(const SharedImageSet& set)
	{
		std::vector<float> all;
		for (int i = 0; i < set.size(); ++i)
		{
			const MemImage* image = set.mem(i);
			const auto* values = static_cast<const float*>(image->data());
			all.insert(all.end(), values, values + image->descriptor().size());
		}
		return all;
	}

	bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
	{
		return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
	}
}

// A successful run that changed its input: the changed data stay in their row, the data before the run join
// the list bit for bit under a name that says so, and the status and the log say which data changed
// instead of warning that nothing was added. A run that only read its input adds no such row.
TEST_F(InPlaceRuns, ASuccessfulRunKeepsTheDataBeforeItAndSaysWhatItChanged)
{
	struct Case
	{
		const char* name;
		float factor;
		const char* status;
		int rows;
	};
	const Case cases[] = {
		{"changes in place", 2.0f,
		 "Scale Values changed volume in place; the data before it is kept as \"volume (before Scale Values)\"", 2},
		{"only reads", 1.0f, "Compute of Scale Values finished but added nothing to the data list", 1},
	};
	for (const Case& c : cases)
	{
		Scaling::factor = c.factor;
		Scaling::waitForCancel = false;
		Scaling::finalStatus = Algorithm::Success;
		logged.clear();
		MainWindowBase window;
		std::unique_ptr<SharedImageSet> owned = makeVolume();
		SharedImageSet* volume = owned.get();
		const std::vector<float> before = valuesOf(*volume);
		window.dataModel()->add(std::move(owned));
		window.selectData({volume});
		auto* panel = dynamic_cast<DefaultAlgorithmController*>(window.openAlgorithm("InPlaceTest.Scale"));
		ASSERT_NE(panel, nullptr) << c.name;
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);

		EXPECT_EQ(window.statusBar()->currentMessage().toStdString(), c.status) << c.name;
		ASSERT_EQ(window.dataModel()->size(), c.rows) << c.name;
		EXPECT_EQ(window.dataModel()->dataAt(0), volume) << c.name;
		std::vector<float> scaled = before;
		for (float& v : scaled)
			v *= c.factor;
		EXPECT_TRUE(sameBits(valuesOf(*volume), scaled)) << c.name;
		bool warned = false, told = false;
		for (const Record& r : logged)
		{
			warned |= r.level >= Log::WARNING && r.text.find("added nothing") != std::string::npos;
			told |= r.level == Log::INFO && r.text == c.status;
		}
		EXPECT_EQ(warned, c.rows == 1) << c.name;
		if (c.rows == 1)
			continue;
		EXPECT_TRUE(told) << c.name;
		auto* kept = dynamic_cast<SharedImageSet*>(window.dataModel()->dataAt(1));
		ASSERT_NE(kept, nullptr) << c.name;
		EXPECT_NE(kept, volume);
		EXPECT_EQ(window.dataModel()->nameOf(kept), "volume (before Scale Values)");
		EXPECT_EQ(kept->size(), 2);
		EXPECT_TRUE(sameBits(valuesOf(*kept), before));
		EXPECT_EQ(kept->matrix(1), volume->matrix(1));
	}
}

// A run that changed its input and was then cancelled (reporting its interrupted work as an error, as the
// reconstruction does) or failed leaves the data exactly as before and adds no row.
TEST_F(InPlaceRuns, ACancelledOrFailedRunLeavesTheDataAsBefore)
{
	struct Case
	{
		const char* name;
		bool cancel;
		int status;
	};
	const Case cases[] = {
		{"cancelled", true, Algorithm::Cancelled},
		{"failed", false, Algorithm::Failure},
	};
	for (const Case& c : cases)
	{
		Scaling::factor = 2.0f;
		Scaling::waitForCancel = c.cancel;
		Scaling::finalStatus = Algorithm::Failure;
		Scaling::changed = false;
		MainWindowBase window;
		std::unique_ptr<SharedImageSet> owned = makeVolume();
		SharedImageSet* volume = owned.get();
		const std::vector<float> before = valuesOf(*volume);
		window.dataModel()->add(std::move(owned));
		window.selectData({volume});
		auto* panel = dynamic_cast<DefaultAlgorithmController*>(window.openAlgorithm("InPlaceTest.Scale"));
		ASSERT_NE(panel, nullptr) << c.name;
		ASSERT_TRUE(panel->runsInBackground());
		// The user's Cancel, clicked once the run has changed the data.
		bool changedBeforeCancel = false;
		QTimer poll;
		QObject::connect(&poll, &QTimer::timeout, &window, [&]() {
			if (!c.cancel || !Scaling::changed || !window.runningAlgorithm())
				return;
			poll.stop();
			changedBeforeCancel = !sameBits(valuesOf(*volume), before);
			QTest::mouseClick(window.progress()->cancelButton(), Qt::LeftButton);
		});
		poll.start(5);
		const int status = panel->onCompute();

		EXPECT_EQ(status, c.status) << c.name;
		if (c.cancel)
		{
			EXPECT_TRUE(changedBeforeCancel) << c.name;
		}
		EXPECT_EQ(window.dataModel()->size(), 1) << c.name;
		EXPECT_EQ(window.dataModel()->dataAt(0), volume) << c.name;
		EXPECT_EQ(volume->size(), 2) << c.name;
		EXPECT_TRUE(sameBits(valuesOf(*volume), before)) << c.name;
	}
}
