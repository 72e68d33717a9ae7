// The rows a run adds to the Data list are named after what made them and apart from every other row: an
// output that kept its input's name (a copy of the input's set) or has none is called after its menu
// entry, numbered when that is taken; a name of its own stays; the data before an in-place run are
// numbered apart too; the list's tip shows the whole name, which a narrow list cuts short.

#include "tests/host/gui/OneSetAlgorithm.h"

#include "host/gui/DataModel.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/MemImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;

namespace
{
	using GuiTest::OneSetAlgorithm;
	using GuiTest::RegisteredAlgorithm;

	/// Hands over one object per entry of `outputs`: "=" a copy of its input set (which keeps the input's
	/// name), "" an unnamed set, any other text a set of that name; with `inPlace` it also doubles its
	/// input's values.
	class Derive : public OneSetAlgorithm<Derive>
	{
	public:
		using OneSetAlgorithm::OneSetAlgorithm;

		void compute() override
		{
			if (inPlace)
				for (int i = 0; i < m_set->size(); ++i)
				{
					auto* values = static_cast<float*>(m_set->mem(i)->data());
					for (size_t k = 0; k < m_set->mem(i)->descriptor().size(); ++k)
						values[k] *= 2.f;
				}
			for (const std::string& name : outputs)
			{
				std::unique_ptr<SharedImageSet> out = m_set->clone();
				if (name != "=")
					out->setName(name);
				m_output.add(std::move(out));
			}
			setStatus(Success);
		}
		OwningDataList takeOutput() override { return std::move(m_output); }

		static inline std::vector<std::string> outputs;
		static inline bool inPlace = false;

	private:
		OwningDataList m_output;
	};

	class ResultNames : public testing::Test
	{
	protected:
		void SetUp() override
		{
			window = std::make_unique<MainWindowBase>();
			auto set = std::make_unique<SharedImageSet>();
			auto image = MemImage::create(ImageDescriptor(PixelType::Float, 3, 2, 2));
			for (size_t k = 0; k < image->descriptor().size(); ++k)
				static_cast<float*>(image->data())[k] = float(k + 1);
			set->add(std::move(image));
			set->setName("Reconstruction");
			input = set.get();
			window->dataModel()->add(std::move(set), "", "CT Reconstruction");
		}
		void TearDown() override
		{
			window.reset();
			Derive::outputs.clear();
			Derive::inPlace = false;
		}

		/// Runs the algorithm on the input with the given outputs; the names of the rows it added.
		std::vector<std::string> run(const std::vector<std::string>& outputs, bool inPlace = false)
		{
			Derive::outputs = outputs;
			Derive::inPlace = inPlace;
			window->selectData({input});
			if (!algorithm)
				algorithm = window->openAlgorithm("ResultNamesTest.Derive") ? window->openAlgorithms().back() : nullptr;
			if (!algorithm)
				return {"no algorithm: " + window->lastError().toStdString()};
			const int before = window->dataModel()->size();
			MainWindowBase::RunOptions options;
			options.what = "Compute";
			window->runAlgorithm(algorithm, options);
			std::vector<std::string> names;
			for (int row = before; row < window->dataModel()->size(); ++row)
				names.push_back(window->dataModel()->nameOf(window->dataModel()->dataAt(row)));
			return names;
		}

		std::unique_ptr<MainWindowBase> window;
		SharedImageSet* input = nullptr;
		Algorithm* algorithm = nullptr;

	private:
		const RegisteredAlgorithm<Derive> m_registered{"ResultNamesTest", "Derive", "Tests;Derive Values"};
	};
}

TEST_F(ResultNames, EveryRowANameOfWhatMadeItAndNoneTwice)
{
	struct Case
	{
		std::vector<std::string> outputs;
		bool inPlace;
		std::vector<std::string> rows;
	};
	// Run after run on the same window, so that each case meets the rows of the ones before.
	const std::vector<Case> cases = {
		// A copy of the input carries the input's name: called after its step instead.
		{{"="}, false, {"Derive Values"}},
		{{"="}, false, {"Derive Values 2"}},
		// Unnamed outputs too, numbered past the rows there are.
		{{"", ""}, false, {"Derive Values 3", "Derive Values 4"}},
		// A name of its own stays, and is numbered once a row has it.
		{{"Profile"}, false, {"Profile"}},
		{{"Profile"}, false, {"Profile 2"}},
		// The data before an in-place run: one row per run, apart.
		{{}, true, {"Reconstruction (before Derive Values)"}},
		{{}, true, {"Reconstruction (before Derive Values) 2"}},
	};
	for (const Case& c : cases)
	{
		const std::vector<std::string> rows = run(c.outputs, c.inPlace);
		EXPECT_EQ(rows, c.rows) << "outputs " << c.outputs.size() << (c.inPlace ? ", in place" : "");
	}
	std::vector<std::string> all;
	for (Data* d : window->dataModel()->all())
		all.push_back(window->dataModel()->nameOf(d));
	std::sort(all.begin(), all.end());
	EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "two rows of one name";

	// The object carries its row's name, so a file it is saved into names it the same way.
	Data* copy = window->dataModel()->dataAt(1);
	EXPECT_EQ(copy->name(), "Derive Values");
	// The tip shows the whole name and group, which the list's column may cut.
	const QModelIndex kept = window->dataModel()->index(window->dataModel()->size() - 1, 0);
	const QString tip = window->dataModel()->data(kept, Qt::ToolTipRole).toString();
	EXPECT_TRUE(tip.startsWith("Reconstruction (before Derive Values) 2 (CT Reconstruction)")) << tip.toStdString();
	EXPECT_TRUE(tip.contains("3 x 2 x 2")) << tip.toStdString();
}
