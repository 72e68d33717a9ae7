#include "host/file/OstrelanFile.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/DataList.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <unistd.h>

using namespace Ostrelan;

// Level and window give the grey range; a change is announced only when a value changes; copies and
// comparisons follow the values.
TEST(DisplayOptions2d, ValuesChangesCopiesAndComparison)
{
	DisplayOptions2d options;
	EXPECT_EQ(options.id(), "DisplayOptions2d");
	EXPECT_EQ(options.range(), std::make_pair(-0.5, 0.5));
	int changes = 0;
	options.signalChanged.connect(nullptr, [&] { ++changes; });
	options.setLevel(40.0);
	options.setWindow(400.0);
	EXPECT_EQ(changes, 2);
	options.setLevel(40.0);
	EXPECT_EQ(changes, 2);
	EXPECT_EQ(options.range(), std::make_pair(-160.0, 240.0));

	EXPECT_EQ(options.alpha(), 1.0);
	EXPECT_EQ(options.maskingMode(), 0);
	options.setAlpha(0.25);
	options.setMaskingMode(1);
	options.setTransferFunction(2);
	EXPECT_EQ(changes, 5);

	const DisplayOptions2d copy(options);
	EXPECT_TRUE(copy == options);
	EXPECT_EQ(copy.alpha(), 0.25);
	EXPECT_EQ(copy.maskingMode(), 1);
	EXPECT_EQ(copy.transferFunction(), 2);
	EXPECT_TRUE(options.equals(copy));
	DisplayOptions2d other;
	other.setWindow(std::numeric_limits<double>::quiet_NaN());
	EXPECT_FALSE(other == other) << "NaN never compares equal";
	other = options;
	EXPECT_TRUE(other == options);
	EXPECT_TRUE(DataComponentFactory::get().hasComponent("DisplayOptions2d"));
}

// A data object gets the component on first use, once; a saved set reads back with it.
TEST(DisplayOptions2d, LazyOnTheSetAndSavedWithIt)
{
	SharedImageSet set(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4)));
	EXPECT_EQ(LazyInstantiatedDataComponent<DisplayOptions2d>::find(set), nullptr);
	DisplayOptions2d& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(set);
	EXPECT_EQ(&LazyInstantiatedDataComponent<DisplayOptions2d>::get(set), &options);
	EXPECT_EQ(set.components().size(), 1);
	options.setLevel(0.25);
	options.setWindow(2.0);

	const std::string file = testing::TempDir() + "/display-options-" + std::to_string(::getpid()) + ".ost";
	ASSERT_TRUE(OstrelanFile(file).save({&set}));
	DataList list;
	OstrelanFile reader(file);
	ASSERT_TRUE(reader.load(list)) << reader.errorMessage();
	std::filesystem::remove(file);
	const DisplayOptions2d* loaded = LazyInstantiatedDataComponent<DisplayOptions2d>::find(*list.getImage());
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(loaded->level(), 0.25);
	EXPECT_EQ(loaded->window(), 2.0);
}

// An image of a set may stand for something else than the set: its own modality, kept by clones.
TEST(DisplayOptions2d, ImagesCarryTheirOwnModality)
{
	SharedImage image(MemImage::create(ImageDescriptor(PixelType::Float, 2, 2)));
	EXPECT_EQ(image.modality(), Data::AnyModality);
	image.setModality(Data::CT);
	EXPECT_EQ(image.modality(), Data::CT);
	EXPECT_EQ(image.clone()->modality(), Data::CT);
}
