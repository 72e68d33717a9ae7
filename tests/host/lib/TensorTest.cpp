/*
 * Checks the one-dimensional tensor of doubles: its shape, its binary stream form, resizing, and
 * the guards through which elements are reached. The helpers build the expected stream bytes and
 * copy elements out through a ConstAccess. Change counters connected to signalDataChanged show
 * that a successful read or resize announces itself once and a refused one not at all. The last
 * test covers lifetime: guards follow signalDeleted of their own tensor and let go when it dies.
 */
#include "host/lib/PointCloud.h"
#include "host/lib/Tensor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>

using namespace Ostrelan;

namespace
{
	// Lays out the stream form: the extent as eight raw bytes, then the doubles as they lie in
	// memory. Five values make 8 + 40 = 48 bytes.
	std::string bytesOf(int64_t extent, const std::vector<double>& values)
	{
		std::string s(reinterpret_cast<const char*>(&extent), sizeof(extent));
		s.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
		return s;
	}

	// Returns a copy, so the result outlives the guard and can be compared after the tensor has
	// changed.
	std::vector<double> valuesOf(const Tensor<1>& t)
	{
		Tensor<1>::ConstAccess access(t);
		return std::vector<double>(access.data(), access.data() + access.size());
	}
}

TEST(Tensor1, ShapeDescriptionAndEmptyTensor)
{
	Tensor<1> empty(0);
	EXPECT_EQ(empty.rank(), 1);
	EXPECT_EQ(empty.count(), 0);
	EXPECT_EQ(empty.byteSize(), 0);
	EXPECT_EQ(empty.shape(), std::vector<int64_t>{0});
	EXPECT_EQ(empty.description(), "Tensor of size 0");
	EXPECT_EQ(Tensor<1>::ConstAccess(empty).data(), nullptr);

	Tensor<1> t(290);
	EXPECT_EQ(t.count(), 290);
	EXPECT_EQ(t.byteSize(), 290 * 8);
	EXPECT_EQ(t.shape(), std::vector<int64_t>{290});
	EXPECT_EQ(t.description(), "Tensor of size 290");
	EXPECT_EQ(valuesOf(t), std::vector<double>(290, 0.0));

	EXPECT_THROW(Tensor<1>(-1), std::bad_alloc);
	// 2^61 elements of 8 bytes are 2^64 bytes, which no longer fits in 64 bits; the size must be
	// refused before it wraps to 0.
	EXPECT_THROW(Tensor<1>(int64_t(1) << 61), std::bad_alloc);
}

TEST(Tensor1, WriteAndReadBitForBit)
{
	// Values that a text round trip or a careless conversion could lose: a negative zero and the
	// smallest denormal among them.
	const std::vector<double> values{1.5, -0.0, std::numeric_limits<double>::denorm_min(), 1e300, -7.25};
	Tensor<1> source(5);
	{
		Tensor<1>::Access access(source);
		for (int i = 0; i < 5; ++i)
			access[i] = values[size_t(i)];
	}
	std::stringstream stream;
	ASSERT_TRUE(source.write(stream));
	EXPECT_EQ(stream.str(), bytesOf(5, values));

	// Starts with another extent, so the read has to resize from 2 to 5 and still signal only
	// once.
	Tensor<1> target(2);
	int changes = 0;
	target.signalDataChanged.connect(nullptr, [&](Data* d) {
		EXPECT_EQ(d, &target);
		++changes;
	});
	ASSERT_TRUE(target.read(stream));
	EXPECT_EQ(changes, 1);
	EXPECT_EQ(target.count(), 5);
	// Compares bytes because == treats -0.0 and 0.0 as equal.
	EXPECT_EQ(std::memcmp(valuesOf(target).data(), values.data(), 5 * sizeof(double)), 0);

	// A failed stream writes nothing.
	std::stringstream failed;
	failed.setstate(std::ios::failbit);
	EXPECT_FALSE(source.write(failed));
}

TEST(Tensor1, RefusedStreamsLeaveTheTensorUnchanged)
{
	struct Case
	{
		const char* what;
		std::string bytes;
	};
	const std::vector<double> three{1.0, 2.0, 3.0};
	// The length 3 is passed explicitly since the literal contains zero bytes and would otherwise
	// end after the first one. The last row shows that read() refuses extent 0, although an empty
	// tensor can be constructed.
	for (const Case& c : {Case{"negative extent", bytesOf(-1, three)}, Case{"extent 2^61", bytesOf(int64_t(1) << 61, three)},
						  Case{"more elements than bytes", bytesOf(4, three)}, Case{"huge extent, few bytes", bytesOf(int64_t(1) << 40, three)},
						  Case{"extent cut short", std::string("\x03\x00\x00", 3)}, Case{"nothing", ""},
						  Case{"empty tensor", bytesOf(0, {})}})
	{
		SCOPED_TRACE(c.what);
		Tensor<1> t(2);
		{
			Tensor<1>::Access access(t);
			access[0] = 4.0;
			access[1] = 5.0;
		}
		int changes = 0;
		t.signalDataChanged.connect(nullptr, [&](Data*) { ++changes; });
		std::istringstream stream(c.bytes);
		EXPECT_FALSE(t.read(stream));
		EXPECT_EQ(t.count(), 2);
		EXPECT_EQ(valuesOf(t), (std::vector<double>{4.0, 5.0}));
		EXPECT_EQ(changes, 0);
	}
}

TEST(Tensor1, ResizeKeepsOrReplacesTheElements)
{
	Tensor<1> t(10);
	{
		Tensor<1>::Access access(t);
		for (int i = 0; i < 10; ++i)
			access[i] = i + 0.5;
	}
	const std::vector<double> before = valuesOf(t);
	int changes = 0;
	t.signalDataChanged.connect(nullptr, [&](Data*) { ++changes; });

	// Resizing to the same extent keeps the elements but still counts as a change.
	t.resize(10);
	EXPECT_EQ(changes, 1);
	EXPECT_EQ(valuesOf(t), before);

	t.resize(3);
	EXPECT_EQ(changes, 2);
	EXPECT_EQ(t.count(), 3);
	EXPECT_EQ(t.description(), "Tensor of size 3");

	t.resize(0);
	EXPECT_EQ(changes, 3);
	EXPECT_EQ(Tensor<1>::ConstAccess(t).data(), nullptr);

	// A refused size leaves extent and elements as they were, and announces nothing.
	t.resize(4);
	EXPECT_THROW(t.resize(-5), std::bad_alloc);
	EXPECT_THROW(t.resize(int64_t(1) << 61), std::bad_alloc);
	EXPECT_EQ(t.count(), 4);
	EXPECT_NE(Tensor<1>::ConstAccess(t).data(), nullptr);
	// Four successful resizes (10, 3, 0, 4) give four signals; the two that threw add none.
	EXPECT_EQ(changes, 4);
}

TEST(Tensor1, GuardsNoticeTheDeletionOfTheirTensorOnly)
{
	auto tensor = std::make_unique<Tensor<1>>(3);
	auto other = std::make_unique<Tensor<1>>(3);
	auto cloud = std::make_unique<PointCloud>();
	// Reader and writer are open on the same tensor at once and see the same memory, so the 9.0
	// written below is read back at once.
	Tensor<1>::ConstAccess reader(*tensor);
	Tensor<1>::Access writer(*tensor);
	writer[2] = 9.0;
	EXPECT_EQ(reader[2], 9.0);
	EXPECT_EQ(reader.tensor(), tensor.get());

	// Deleting another tensor or another kind of data must not detach these guards.
	other.reset();
	cloud.reset();
	EXPECT_EQ(reader.tensor(), tensor.get());
	EXPECT_EQ(writer.tensor(), tensor.get());
	EXPECT_EQ(reader.size(), 3);

	// The guards outlive their tensor here; they must report null and size 0 instead of keeping
	// the old pointer.
	tensor.reset();
	EXPECT_EQ(reader.tensor(), nullptr);
	EXPECT_EQ(writer.tensor(), nullptr);
	EXPECT_EQ(reader.data(), nullptr);
	EXPECT_EQ(writer.data(), nullptr);
	EXPECT_EQ(reader.size(), 0);

	// A guard that ends before its tensor leaves nothing connected behind.
	Tensor<1> lasting(1);
	{
		Tensor<1>::ConstAccess shortLived(lasting);
		EXPECT_EQ(lasting.signalDeleted.numConnections(), 1u);
	}
	EXPECT_EQ(lasting.signalDeleted.numConnections(), 0u);
}
