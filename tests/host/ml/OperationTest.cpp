/*
 * Checks how an operation walks the named elements of a data item, picks those its policy and
 * active fields allow, and replaces them by what its processing hooks return. Small image sets
 * with one constant value per set make each step visible, since an element that was processed
 * reads one higher than before. Further tests cover the item as a container, the error and warning
 * paths, and where the image memory lives when a hook is called. The last test needs a current
 * OpenGL context.
 */
#include "host/core/Log.h"
#include "host/lib/Data.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/ml/Operation.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::ML;

namespace
{
	std::shared_ptr<SharedImageSet> imageSet(float value, int frames = 1, int slices = 1)
	{
		auto set = std::make_shared<SharedImageSet>();
		for (int f = 0; f < frames; ++f)
		{
			auto image = std::make_unique<TypedImage<float>>(2, 2, slices, 1);
			for (int i = 0; i < 4 * slices; ++i)
				image->pointer()[i] = value;
			set->add(std::move(image));
		}
		return set;
	}

	// Reads one pixel of the first frame, which stands for the whole element because the sets here
	// are constant. The field must exist and hold a float image set; the casts do not check it.
	float firstValue(const DataItem& item, const std::string& field)
	{
		auto* element = static_cast<SISBasedElement*>(item.get(field));
		return static_cast<TypedImage<float>*>(element->sis()->mem(0))->pointer()[0];
	}

	/// Replaces every processed image set by a new one holding 1 + the old value; records the field
	/// kinds it saw.
	class IncrementOperation : public Operation
	{
	public:
		explicit IncrementOperation(ProcessingPolicy policy = EverythingButLabels)
			: Operation("IncrementOperation", policy)
		{
		}
		int points = 0;

	protected:
		std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> images) override
		{
			// One pixel is enough as the input is constant. The frame count is carried over, but
			// the new set has single-slice 2 x 2 frames and does not take over a label modality.
			const float v = static_cast<TypedImage<float>*>(images->mem(0))->pointer()[0];
			return imageSet(v + 1.0f, images->size());
		}
		std::shared_ptr<KeypointSet> processPoints(std::shared_ptr<KeypointSet> p) override
		{
			++points;
			return p;
		}
	};

	// Builds one element of each kind the policy distinguishes. The values 10, 20 and 30 are far
	// enough apart that an increment of 1 cannot be mistaken for another element.
	DataItem mixedItem()
	{
		DataItem item;
		item.set("image", std::make_unique<ImageElement>(imageSet(10)));
		auto target = std::make_unique<ImageElement>(imageSet(20));
		target->tagAsTarget();
		item.set("target", std::move(target));
		auto labels = imageSet(30);
		labels->setModality(Data::LabelMap);
		item.set("labels", std::make_unique<ImageElement>(labels));
		item.set("points", std::make_unique<KeypointsElement>(std::make_shared<KeypointSet>(
							   std::vector<KeypointSet::Frame>(3, KeypointSet::Frame(1, KeypointSet::Channel(2))), 3)));
		return item;
	}
}

TEST(DataItem, ElementsInNameOrderWithGetSetPopAndDeepCopy)
{
	DataItem item = mixedItem();
	std::vector<std::string> names;
	for (const auto& entry : item.elements())
		names.push_back(entry.first);
	// The order is alphabetical, not the order of the set calls, which put target before labels
	// and points.
	EXPECT_EQ(names, (std::vector<std::string>{"image", "labels", "points", "target"}));
	EXPECT_EQ(item.get("image")->type(), ElementType::Image);
	EXPECT_EQ(static_cast<int>(ElementType::Image), 0);
	EXPECT_EQ(item.get("missing"), nullptr);
	EXPECT_EQ(item.get("points")->batchSize(), 3);
	EXPECT_EQ(item.get("points")->dimension(), 3);
	EXPECT_EQ(item.get("image")->dimension(), 2);
	EXPECT_TRUE(item.get("target")->isTarget());

	DataItem copy(item);
	// Different set pointers show that the copy owns its images, so changing one item leaves the
	// other alone.
	EXPECT_NE(static_cast<SISBasedElement*>(copy.get("image"))->sis(), static_cast<SISBasedElement*>(item.get("image"))->sis());
	EXPECT_EQ(firstValue(copy, "image"), 10.0f);
	EXPECT_TRUE(copy.get("target")->isTarget());

	auto popped = item.pop("image");
	ASSERT_TRUE(popped);
	EXPECT_EQ(item.get("image"), nullptr);
	EXPECT_EQ(item.pop("image"), nullptr);
	// Setting a null element removes the field. Of the four elements, image was popped and points
	// goes here, which leaves two.
	item.set("points", nullptr);
	EXPECT_EQ(item.size(), 2u);

	// Frames count as the batch and slices decide the dimension: four frames of three slices give
	// batch 4 and dimension 3, while the single-slice image above gave 2.
	ImageElement volume(imageSet(1, 4, 3));
	EXPECT_EQ(volume.batchSize(), 4);
	EXPECT_EQ(volume.dimension(), 3);
	KeypointSet bad;
	// A dimension of 4 is refused and leaves the earlier value in place.
	EXPECT_FALSE(bad.setDimension(4));
	EXPECT_EQ(bad.dimension(), 2);
}

TEST(Operation, PolicyAndActiveFieldsChooseTheElements)
{
	struct Case
	{
		Operation::ProcessingPolicy policy;
		std::optional<std::unordered_set<std::string>> fields;
		float image, target, labels;
		int points;
	};
	// An element has to pass both filters. In the last row labels is named as active but the
	// policy still excludes it, so it stays 30, while points is named and processed once. A target
	// is also left alone by EverythingButLabels.
	const std::vector<Case> cases = {
		{Operation::EverythingButLabels, std::nullopt, 11, 20, 30, 1},
		{Operation::Everything, std::nullopt, 11, 21, 31, 1},
		{Operation::Everything, std::unordered_set<std::string>{"labels"}, 10, 20, 31, 0},
		{Operation::EverythingButLabels, std::unordered_set<std::string>{"labels", "points"}, 10, 20, 30, 1},
	};
	for (const auto& c : cases)
	{
		IncrementOperation op(c.policy);
		op.setActiveFields(c.fields);
		DataItem item = mixedItem();
		op.process(item);
		EXPECT_EQ(firstValue(item, "image"), c.image);
		EXPECT_EQ(firstValue(item, "target"), c.target);
		EXPECT_EQ(firstValue(item, "labels"), c.labels);
		EXPECT_EQ(op.points, c.points);
	}
	IncrementOperation single;
	// Processing a set directly needs no item or fields. The clone hands over sole ownership, and
	// both frames come back.
	auto out = single.process(std::unique_ptr<SharedImageSet>(imageSet(5, 2)->clone()));
	ASSERT_TRUE(out);
	EXPECT_EQ(out->size(), 2);
	EXPECT_EQ(static_cast<TypedImage<float>*>(out->mem(0))->pointer()[0], 6.0f);
}

TEST(Operation, ErrorsAndUnexpectedBehaviour)
{
	class Failing : public Operation
	{
	public:
		Failing()
			: Operation("Failing")
		{
		}
		std::string logDomain() const override { return "FailDomain"; }
		bool continued = false;

	protected:
		std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> images) override
		{
			// Must leave the function by an exception, so the flag set on the next line stays
			// false and the test can check it.
			throwOperationError("cannot work");
			continued = true; // never reached: the error does not return
			return images;
		}
	};
	Failing op;
	DataItem item = mixedItem();
	try
	{
		op.process(item);
		FAIL() << "no exception";
	}
	catch (const OperationException& e)
	{
		EXPECT_STREQ(e.what(), "cannot work");
	}
	EXPECT_FALSE(op.continued);

	LogRecorder rec(0);
	op.warnOperationUnexpectedBehaviour("odd");
	EXPECT_TRUE(rec.contains(3, "ML.FailDomain", "odd"));
	op.setErrorOnUnexpectedBehaviour(true);
	EXPECT_THROW(op.warnOperationUnexpectedBehaviour("odd"), OperationException);
	// Still the one record from the first warning: with errors switched on the message is carried
	// by the exception and not logged as well.
	EXPECT_EQ(rec.records().size(), 1u);
}

TEST(Operation, DeviceDecidesWhereTheImagesLive)
{
	ASSERT_TRUE(GL::hasCurrentContext()) << "the test main creates the context";
	/// Records where its input lived when it was handed over.
	class WhereOperation : public Operation
	{
	public:
		WhereOperation()
			: Operation("WhereOperation")
		{
		}
		bool sawGl = false, sawMem = false, gpu = false;

	protected:
		std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> images) override
		{
			// Both flags describe frame 0 at the moment the hook is entered, after the operation
			// has moved the images to its device.
			sawGl = images->get(0)->hasGl() != nullptr;
			sawMem = images->get(0)->isMemCurrent();
			gpu = useGPU(images.get());
			return images;
		}
	};

	// CPU: a frame whose newest copy is on the GPU arrives with a current CPU copy and no GPU copy.
	{
		auto set = imageSet(4);
		ASSERT_TRUE(set->uploadGl());
		// Marks the GPU copy as the newest, so the CPU copy is out of date and must be refreshed
		// before the hook sees it. Without this line a current CPU copy would prove nothing.
		set->get(0)->setDirtyGl();
		WhereOperation op;
		EXPECT_EQ(op.computingDevice(), ComputingDevice::CPU);
		op.process(set);
		EXPECT_FALSE(op.sawGl);
		EXPECT_TRUE(op.sawMem);
		EXPECT_FALSE(op.gpu);
	}
	// GPU: the frames are uploaded first.
	{
		auto set = imageSet(4);
		WhereOperation op;
		// The set starts without a GPU copy, so finding one in the hook shows that the operation
		// made the upload itself.
		op.setComputingDevice(ComputingDevice::GPU);
		op.process(set);
		EXPECT_TRUE(op.sawGl);
		EXPECT_TRUE(op.gpu);
	}
}
