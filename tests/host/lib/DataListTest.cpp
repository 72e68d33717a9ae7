/*
 * Covers two containers for mixed data: one for looking entries up by kind and modality, and one
 * that owns its entries and gives them away. Searches go through the entries in list order and
 * return the first match, or null. Extracting an entry also removes its slot.
 */
#include "host/lib/DataList.h"
#include "host/lib/Mesh.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/PointCloud.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Ostrelan;

namespace
{
	// Several frames make an image set, a single frame with several slices a volume, and a single
	// flat frame a 2D image.
	std::unique_ptr<SharedImageSet> makeSet(int frames, int slices, Data::Modality modality, const std::string& name)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < frames; ++i)
			set->add(std::make_unique<TypedImage<float>>(2, 2, slices, 1));
		set->setModality(modality);
		set->setName(name);
		return set;
	}
}

TEST(DataList, LookupByKindAndModality)
{
	auto projections = makeSet(5, 1, Data::XRay, "projections");
	auto single = makeSet(1, 1, Data::XRay, "single");
	auto volume = makeSet(1, 8, Data::CT, "volume");
	Mesh mesh;
	PointCloud cloud;
	// Entries passed to the constructor stay with their owners; the mesh and the cloud are on the
	// stack.
	DataList list({volume.get(), &mesh, single.get(), projections.get(), &cloud});
	EXPECT_EQ(list.size(), 5);

	EXPECT_EQ(list.getImage(), volume.get());
	EXPECT_EQ(list.getImage(Data::ImageSet, Data::XRay), projections.get());
	EXPECT_EQ(list.getImage(Data::Image2D, Data::XRay), single.get());
	EXPECT_EQ(list.getImage(Data::Volume, Data::AnyModality), volume.get());
	// The single image stands before the projections in the list, so it is found first.
	EXPECT_EQ(list.getImage(Data::AnyKind, Data::XRay), single.get());
	EXPECT_EQ(list.getImage(Data::ImageSet, Data::CT), nullptr);
	EXPECT_EQ(list.getImages().size(), 3u);
	EXPECT_EQ(list.getImages(Data::AnyKind, Data::XRay), (std::vector<SharedImageSet*>{single.get(), projections.get()}));
	EXPECT_EQ(list.getSurfaces(), (std::vector<Mesh*>{&mesh}));
	EXPECT_EQ(list.getPointClouds(), (std::vector<PointCloud*>{&cloud}));

	// A modality override counts.
	volume->setModalityOverride(Data::XRay);
	// The volume now counts as X-ray and, being first in the list, wins over the single image.
	EXPECT_EQ(list.getImage(Data::AnyKind, Data::XRay), volume.get());
}

TEST(DataList, AddedEntriesBelongToTheList)
{
	bool deleted = false;
	{
		DataList list;
		auto set = makeSet(1, 1, Data::XRay, "owned");
		set->signalDeleted.connect(nullptr, [&](Data*) { deleted = true; });
		list.add(set.release());
		// Null is ignored here, whereas OwningDataList keeps it as an empty slot.
		list.add(nullptr);
		EXPECT_EQ(list.size(), 1);
		DataList moved = std::move(list);
		EXPECT_EQ(moved.size(), 1);
		// Moving the list passes on ownership without deleting anything; the set goes when the
		// scope ends.
		EXPECT_FALSE(deleted);
	}
	EXPECT_TRUE(deleted);
}

TEST(OwningDataList, ExtractFirstImageAndFirst)
{
	OwningDataList out;
	out.add(std::make_unique<Mesh>());
	out.add(nullptr); // an empty slot is allowed
	out.add(makeSet(3, 1, Data::XRay, "a"));
	out.add(makeSet(1, 4, Data::CT, "b"));
	EXPECT_EQ(out.size(), 4);
	EXPECT_EQ(out.all().size(), 3u);

	auto ct = out.extractFirstImage(Data::AnyKind, Data::CT);
	ASSERT_NE(ct, nullptr);
	EXPECT_EQ(ct->name(), "b");
	EXPECT_EQ(out.size(), 3);
	// The only volume has just been taken out, so nothing is left to match.
	EXPECT_EQ(out.extractFirstImage(Data::Volume), nullptr);

	auto first = out.extractFirstImage();
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->name(), "a");
	auto mesh = out.extractFirst(Data::Surface);
	EXPECT_NE(dynamic_cast<Mesh*>(mesh.get()), nullptr);
	EXPECT_EQ(out.extractFirst(), nullptr);
	EXPECT_EQ(out.size(), 1); // the empty slot stays
}
