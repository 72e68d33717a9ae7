/*
 * Reads DICOM attributes out of datasets built in memory, and once out of a saved file, through
 * typed elements, modules and sequences. Elements register with the list they are constructed on
 * and take their values from its dataset; a sequence turns its items into objects with elements of
 * their own. Error checks walk those elements and put what they find into the recorder, which here
 * is the same object as the list. So the dataset is filled first, then the list and the elements
 * are constructed, and values or errors are read last.
 */
#include "host/dicom/Element.h"
#include "host/dicom/ElementCheck.h"
#include "host/dicom/ElementList.h"
#include "host/dicom/ErrorRecorder.h"
#include "host/dicom/Module.h"
#include "host/dicom/ModuleList.h"
#include "host/dicom/Sequence.h"
#include "host/dicom/SequenceItem.h"
#include "tests/host/dicom/DicomTestFiles.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::Dicom;

namespace
{
	// One object plays all three parts, so elements and modules built on it find their dataset
	// here and their errors end up in its errors(). It keeps a reference to the item, which must
	// outlive it.
	class DatasetList : public ElementList, public ModuleList, public ErrorRecorder
	{
	public:
		explicit DatasetList(DcmItem& item)
			: m_item(item)
		{
		}
		DcmItem& dataset() override { return m_item; }

	private:
		DcmItem& m_item;
	};

	// The last argument makes angle search nested items too, which it needs: addAngleItem puts the
	// value one sequence deeper, not directly into the item.
	class AngleItem : public SequenceItem
	{
	public:
		explicit AngleItem(DcmItem& item)
			: SequenceItem(item)
			, angle(*this, DcmTag(DCM_PositionerPrimaryAngle), ElementBase::Required, true)
		{
		}
		Element<double> angle;
	};

	class PerFrameModule : public Module
	{
	public:
		explicit PerFrameModule(ModuleList& list)
			: Module(list, Module::Required)
			, sequence(*this, DcmTag(DCM_PerFrameFunctionalGroupsSequence), ElementBase::Required)
		{
		}
		Sequence<AngleItem> sequence;
	};

	/// A sequence whose second item cannot be fetched.
	class SequenceLosingItem1 : public Sequence<AngleItem>
	{
	public:
		using Sequence<AngleItem>::Sequence;

	protected:
		// Returns null for index 1 and leaves the other items to the base class, which imitates a
		// damaged item without having to build a damaged dataset.
		DcmItem* fetchItem(DcmSequenceOfItems& sequence, unsigned long index) const override
		{
			return index == 1 ? nullptr : Sequence<AngleItem>::fetchItem(sequence, index);
		}
	};

	// Appends one item to the per-frame sequence, creating the sequence on the first call. A null
	// angle leaves the item without the nested sequence, so the angle is absent; an empty string
	// creates the attribute with no value.
	void addAngleItem(DcmDataset& dataset, const char* angle)
	{
		DcmItem* item = nullptr;
		// In DCMTK the item number -2 appends a new item, so repeated calls add items instead of
		// reusing one.
		dataset.findOrCreateSequenceItem(DCM_PerFrameFunctionalGroupsSequence, item, -2);
		if (angle)
		{
			DcmItem* nested = nullptr;
			item->findOrCreateSequenceItem(DcmTag(0x0018, 0x9405), nested, 0);
			nested->putAndInsertString(DCM_PositionerPrimaryAngle, angle);
		}
	}
}

TEST(DicomElement, ReadsValuesByTypeAndCount)
{
	DcmDataset d;
	d.putAndInsertString(DCM_PositionerPrimaryAngle, "+12.5 ");
	d.putAndInsertString(DCM_PositionerSecondaryAngle, "abc");
	d.putAndInsertString(DCM_ImagerPixelSpacing, "0.2\\0.3");
	d.putAndInsertString(DCM_PixelSpacing, "0.2\\0.3\\0.4");
	d.putAndInsertString(DCM_NumberOfFrames, "5");
	d.putAndInsertString(DCM_FieldOfViewDimensions, "100\\200\\300");
	d.putAndInsertFloat32(DCM_DistanceSourceToIsocenter, 750.25f);
	d.putAndInsertString(DCM_Manufacturer, "Maker ");
	// A private tag is not in the standard dictionary, so its value representation is given with
	// the tag, here and at the reading element.
	d.putAndInsertString(DcmTag(0x0021, 0x1071, EVR_DS), "1\\2");
	d.putAndInsertSint32(DcmTag(0x0021, 0x1017, EVR_SL), -42);
	DatasetList list(d);

	Element<double> angle(list, DcmTag(DCM_PositionerPrimaryAngle), ElementBase::Optional, false);
	Element<double> text(list, DcmTag(DCM_PositionerSecondaryAngle), ElementBase::Optional, false);
	Element<Eigen::Vector2d> spacing(list, DcmTag(DCM_ImagerPixelSpacing), ElementBase::Optional, false);
	Element<Eigen::Vector2d> threeValues(list, DcmTag(DCM_PixelSpacing), ElementBase::Optional, false);
	Element<int> frames(list, DcmTag(DCM_NumberOfFrames), ElementBase::Optional, false);
	Element<std::vector<double>> fov(list, DcmTag(DCM_FieldOfViewDimensions), ElementBase::Optional, false);
	Element<double> iso(list, DcmTag(DCM_DistanceSourceToIsocenter), ElementBase::Optional, false);
	Element<std::string> maker(list, DcmTag(DCM_Manufacturer), ElementBase::Optional, false);
	Element<std::vector<double>> privateList(list, DcmTag(0x0021, 0x1071, EVR_DS), ElementBase::Optional, false);
	Element<int> privateInt(list, DcmTag(0x0021, 0x1017, EVR_SL), ElementBase::Optional, false);
	Element<double> absent(list, DcmTag(DCM_DistanceSourceToDetector), ElementBase::Optional, false);

	EXPECT_EQ(list.elements().size(), 11u);
	EXPECT_TRUE(angle.isValid());
	EXPECT_DOUBLE_EQ(angle.value(), 12.5);
	EXPECT_TRUE(text.exists());
	EXPECT_FALSE(text.isValid());
	EXPECT_EQ(text.valueString(), "abc");
	// The text exists but is no number, so the caller's fallback of 7 comes back.
	EXPECT_DOUBLE_EQ(text.value(7.0), 7.0);
	ASSERT_TRUE(spacing.isValid());
	EXPECT_EQ(spacing.value(), Eigen::Vector2d(0.2, 0.3));
	// A two-component vector takes exactly two values: three make it invalid, and the value falls
	// back to zero, not to the first two.
	EXPECT_FALSE(threeValues.isValid());
	EXPECT_EQ(threeValues.value(), Eigen::Vector2d::Zero());
	EXPECT_EQ(frames.value(1), 5);
	EXPECT_EQ(fov.value(), (std::vector<double>{100, 200, 300}));
	EXPECT_DOUBLE_EQ(iso.value(), 750.25);
	EXPECT_EQ(maker.value(), "Maker");
	EXPECT_EQ(privateList.value(), (std::vector<double>{1, 2}));
	EXPECT_EQ(privateInt.value(), -42);
	EXPECT_FALSE(absent.exists());
	EXPECT_FALSE(absent.isValid());
	EXPECT_DOUBLE_EQ(absent.value(3.0), 3.0);
}

TEST(DicomElement, ReadsWordsAsTextAndUnknownValuesByTheDeclaredRepresentation)
{
	// Private elements of an implicit-VR file come back without their value representation.
	Testing::ScratchFolder folder;
	Testing::TestInstance instance("1.2.3");
	instance.setWords(DcmTag(0x0019, 0x100D, EVR_OW), "1023");
	instance.set(DcmTag(0x0019, 0x1014, EVR_DS), "1.5\\2.5");
	instance.dataset().putAndInsertFloat32(DcmTag(0x7031, 0x1001, EVR_FL), 2.75f);
	ASSERT_TRUE(instance.save(folder.file("implicit.dcm"), EXS_LittleEndianImplicit));
	DcmFileFormat file;
	ASSERT_TRUE(file.loadFile(folder.file("implicit.dcm").c_str()).good());
	DcmElement* raw = nullptr;
	ASSERT_TRUE(file.getDataset()->findAndGetElement(DcmTagKey(0x0019, 0x1014), raw).good());
	// Makes sure the file really lost the representation; otherwise the pitch below would be read
	// without needing the one declared in its tag.
	EXPECT_NE(raw->ident(), EVR_DS);
	DatasetList list(*file.getDataset());

	Element<std::string> words(list, DcmTag(0x0019, 0x100D, EVR_OW), ElementBase::Optional, false);
	Element<Eigen::Vector2d> pitch(list, DcmTag(0x0019, 0x1014, EVR_DS), ElementBase::Optional, false);
	Element<double> single(list, DcmTag(0x7031, 0x1001, EVR_FL), ElementBase::Optional, false);
	Element<std::vector<uint8_t>> bytes(list, DcmTag(0x7031, 0x1001, EVR_OB), ElementBase::Optional, false);

	EXPECT_EQ(words.value(), "1023");
	EXPECT_EQ(pitch.value(), Eigen::Vector2d(1.5, 2.5));
	EXPECT_DOUBLE_EQ(single.value(), 2.75);
	EXPECT_EQ(bytes.value().size(), 4u);
}

TEST(DicomElement, LooksIntoNestedItemsOnlyWhenAsked)
{
	DcmDataset d;
	addAngleItem(d, "45");
	DatasetList list(d);
	Element<double> nested(list, DcmTag(DCM_PositionerPrimaryAngle), ElementBase::Optional, true);
	Element<double> topOnly(list, DcmTag(DCM_PositionerPrimaryAngle), ElementBase::Optional, false);
	EXPECT_DOUBLE_EQ(nested.value(), 45.0);
	EXPECT_FALSE(topOnly.exists());
}

TEST(DicomElement, ConditionMakesMandatoryAndValidatorMakesInvalid)
{
	DcmDataset d;
	d.putAndInsertString(DCM_PositionerPrimaryAngle, "400");
	DatasetList list(d);
	Element<double> angle(list, DcmTag(DCM_PositionerPrimaryAngle), ElementBase::Optional, false);
	EXPECT_FALSE(angle.isMandatory());
	bool holds = true;
	// The condition is asked again at each isMandatory() call, so changing the captured flag below
	// takes effect without touching the element.
	angle.setCondition([&holds] { return holds; });
	EXPECT_TRUE(angle.isMandatory());
	EXPECT_TRUE(angle.isValid());
	// 400 reads as a number, so the element was valid until this range was set.
	angle.setValidator([](double a) { return a >= -360 && a <= 360; });
	EXPECT_FALSE(angle.isValid());
	holds = false;
	EXPECT_FALSE(angle.isMandatory());
}

TEST(DicomErrorRecorder, KeepsErrorsUntilAHandlerTakesThem)
{
	ErrorRecorder recorder;
	recorder.registerError(Error(1, 0, "first"));
	std::vector<std::string> seen;
	const int id = recorder.registerErrorHandler([&seen](const Error& e) { seen.push_back(e.message); });
	recorder.registerError(Error(2, 0, "second", TagProxy(0x0018, 0x1510)));
	recorder.unregisterErrorHandler(id);
	recorder.registerError(Error(2, 0, "third"));
	// The handler got just the error that came while it was registered. That one is not stored as
	// well, and the earlier one is not replayed to it.
	ASSERT_EQ(recorder.errors().size(), 2u);
	EXPECT_EQ(recorder.errors()[0].message, "first");
	EXPECT_EQ(recorder.errors()[1].message, "third");
	EXPECT_EQ(seen, std::vector<std::string>{"second"});
	EXPECT_EQ(TagProxy(0x0018, 0x1510).toString(), "(0018,1510)");
	EXPECT_EQ(TagProxy(0x0018, 0x1510).name(), "PositionerPrimaryAngle");
	EXPECT_TRUE(TagProxy().isEmpty());
}

TEST(DicomSequence, ValidityAndErrorChecks)
{
	{
		DcmDataset d;
		d.insertEmptyElement(DCM_PerFrameFunctionalGroupsSequence);
		DatasetList list(d);
		PerFrameModule module(list);
		EXPECT_TRUE(module.sequence.exists());
		EXPECT_EQ(module.sequence.size(), 0);
		EXPECT_FALSE(module.sequence.isValid());
	}
	DcmDataset d;
	addAngleItem(d, "10");
	addAngleItem(d, nullptr);
	addAngleItem(d, "abc");
	DatasetList list(d);
	PerFrameModule module(list);
	ASSERT_EQ(module.sequence.size(), 3);
	EXPECT_FALSE(module.sequence.isValid());

	// With true, the item lacking an angle is passed over and just the unreadable "abc" is
	// reported; with false below, both are, in item order.
	module.sequence.checkErrors(true);
	ASSERT_EQ(list.errors().size(), 1u);
	EXPECT_EQ(list.errors()[0].code, 2);
	EXPECT_EQ(list.errors()[0].type, 0);
	EXPECT_EQ(list.errors()[0].message, "Element has invalid value: (0018,1510) PositionerPrimaryAngle (abc) in sequence "
										"PerFrameFunctionalGroupsSequence");
	// The tag names the faulty element, not the sequence around it.
	EXPECT_EQ(list.errors()[0].tag, TagProxy(0x0018, 0x1510));

	list.clearErrors();
	module.checkErrors(false);
	ASSERT_EQ(list.errors().size(), 2u);
	EXPECT_EQ(list.errors()[0].code, 1);
	EXPECT_EQ(list.errors()[0].message,
			  "Missing mandatory element: (0018,1510) PositionerPrimaryAngle in sequence PerFrameFunctionalGroupsSequence");
	EXPECT_EQ(list.errors()[1].code, 2);
}

TEST(DicomSequence, MissingMandatoryElementsKeepTheSequenceValid)
{
	DcmDataset d;
	addAngleItem(d, "10");
	addAngleItem(d, nullptr);
	DatasetList list(d);
	PerFrameModule module(list);
	// A missing angle is a matter for checkErrors(false); it does not invalidate the sequence,
	// whereas an unreadable one does.
	EXPECT_TRUE(module.sequence.isValid());
	module.checkErrors(true);
	EXPECT_TRUE(list.errors().empty());

	DcmDataset withoutSequence;
	DatasetList other(withoutSequence);
	PerFrameModule missing(other);
	missing.checkErrors(false);
	ASSERT_EQ(other.errors().size(), 1u);
	EXPECT_EQ(other.errors()[0].message, "Missing mandatory element: (5200,9230) PerFrameFunctionalGroupsSequence");
}

TEST(DicomSequence, AnItemThatCannotBeFetchedKeepsItsIndex)
{
	DcmDataset d;
	addAngleItem(d, "10");
	addAngleItem(d, "20");
	addAngleItem(d, "30");
	DatasetList list(d);
	SequenceLosingItem1 sequence(list, DcmTag(DCM_PerFrameFunctionalGroupsSequence), ElementBase::Required);
	// A virtual call made during the base class's construction would not reach the override of
	// fetchItem, so reading is started here on the finished object.
	sequence.readItems();
	ASSERT_EQ(sequence.size(), 3);
	// The lost item leaves a null in its place. Dropping it would shift 30 to index 1 and attach
	// values to the wrong frame.
	EXPECT_EQ(sequence.item(1), nullptr);
	EXPECT_DOUBLE_EQ(sequence.item(2)->angle.value(), 30.0);
	ASSERT_EQ(list.errors().size(), 1u);
	EXPECT_EQ(list.errors()[0].code, 1);
	EXPECT_EQ(list.errors()[0].tag, TagProxy(0x5200, 0x9230));
}

// An attribute that must be present may be empty (DICOM's Type 2 and 2C): present without a value is
// legal, unlike absent (when mandatory) or present with a value that does not read.
TEST(DicomElement, AnEmptyValueIsLegalWhereAbsenceOrABadValueIsReported)
{
	struct Row
	{
		const char* name;
		const char* value; // null: absent
		bool inSequence;
		int errorCode;      // 0: no error recorded
		bool empty;
		bool sequenceValid; // checked for the rows in a sequence
	};
	const Row rows[] = {
		{"absent", nullptr, false, 1, false, true},
		{"empty", "", false, 0, true, true},
		{"only padding", "  ", false, 0, true, true},
		{"a number", "10", false, 0, false, true},
		{"not a number", "abc", false, 2, false, true},
		{"empty in a sequence item", "", true, 0, true, true},
		{"not a number in a sequence item", "abc", true, 2, false, false},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name);
		DcmDataset d;
		if (row.inSequence)
			addAngleItem(d, row.value);
		else if (row.value)
			d.putAndInsertString(DCM_PositionerPrimaryAngle, row.value);
		DatasetList list(d);
		if (row.inSequence)
		{
			PerFrameModule module(list);
			ASSERT_EQ(module.sequence.size(), 1);
			EXPECT_EQ(module.sequence.isValid(), row.sequenceValid);
			module.checkErrors(false);
		}
		else
		{
			Element<double> angle(list, DcmTag(DCM_PositionerPrimaryAngle), ElementBase::Required, false);
			EXPECT_EQ(angle.isEmpty(), row.empty);
			if (row.empty)
			{
				// Empty is legal, yet there is no value to use, so isValid() stays false and
				// callers must ask isEmpty() to tell it from a bad value.
				EXPECT_FALSE(angle.isValid());
			}
			detail::checkElements(list.elements(), false, list);
		}
		// gtest evaluates the streamed message only if the expectation fails, so front() is not
		// called on an empty list.
		if (row.errorCode == 0)
			EXPECT_TRUE(list.errors().empty()) << list.errors().front().message;
		else
		{
			ASSERT_EQ(list.errors().size(), 1u);
			EXPECT_EQ(list.errors()[0].code, row.errorCode);
		}
	}
}
