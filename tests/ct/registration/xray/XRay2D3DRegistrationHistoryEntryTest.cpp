/*
 * Tests how a registration history entry is written to Properties and restored from them. The
 * first test writes an entry with its geometry, volume, initialization and shot blocks, configures
 * a default entry from the result and then moves that one, so each stage relies on the one before.
 * The second configures entries from hand-made blocks to pin down which block names address a
 * shot, and that a refused name does not keep the others from being read.
 */
#include "ct/registration/XRay2D3DRegistrationHistoryEntry.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace XRay2D3DRegistrationHistoryEntryTest
{
	namespace
	{
		using Entry = XRay2D3DRegistrationHistoryEntry;
		using Phase = Entry::ComputationPhase;
	}

	TEST(XRay2D3DRegistrationHistoryEntryTest, WritesAndReadsEveryBlock)
	{
		ConeBeamGeometry g;
		g.m_pars[ConeBeamGeometry::SourceDetDistance] = 1234.0;
		Entry entry(7, g, Phase::Optimized);
		entry.p_comment = "spine";
		entry.m_shots.resize(2);
		// Only shot 1 gets a setting. Shot 0 stays empty but must still be written as a block, or
		// the entry read back would not match.
		entry.m_shots[1].setParam("useMask", true);
		Properties volume;
		volume.setParam("keyPoint_a", Eigen::Vector3d(1, 2, 3));
		entry.p_volume->configure(&volume);

		Properties out;
		entry.configuration(&out);
		int value = 0;
		ASSERT_TRUE(out.param("id", value));
		EXPECT_EQ(value, 7);
		ASSERT_TRUE(out.param("computationPhase", value));
		EXPECT_EQ(value, 3);
		std::string comment;
		ASSERT_TRUE(out.param("comment", comment));
		EXPECT_EQ(comment, "spine");
		ASSERT_NE(out.subProperties("Geometry"), nullptr);
		ASSERT_NE(out.subProperties("Volume"), nullptr);
		ASSERT_NE(out.subProperties("Initialization"), nullptr);
		ASSERT_NE(out.subProperties("Shot0"), nullptr);
		ASSERT_NE(out.subProperties("Shot1"), nullptr);
		bool useMask = false;
		EXPECT_TRUE(out.subProperties("Shot1")->param("useMask", useMask) && useMask);

		// A default entry has id −1 and phase 0, a value outside the named phases, so the checks
		// after configure() cannot pass on defaults.
		Entry back;
		EXPECT_EQ(back.id(), -1);
		EXPECT_EQ(int(back.phase()), 0);
		back.configure(&out);
		EXPECT_EQ(back.id(), 7);
		EXPECT_EQ(back.phase(), Phase::Optimized);
		EXPECT_EQ(back.comment(), "spine");
		EXPECT_DOUBLE_EQ(back.geometry().m_pars[ConeBeamGeometry::SourceDetDistance], 1234.0);
		Eigen::Vector3d a;
		EXPECT_TRUE(back.p_volume->properties().param("keyPoint_a", a));
		EXPECT_TRUE(a.isApprox(Eigen::Vector3d(1, 2, 3)));
		ASSERT_EQ(back.m_shots.size(), 2u);

		// Moving takes everything over.
		Entry moved(std::move(back));
		EXPECT_EQ(moved.id(), 7);
		EXPECT_DOUBLE_EQ(moved.geometry().m_pars[ConeBeamGeometry::SourceDetDistance], 1234.0);
		EXPECT_EQ(moved.m_shots.size(), 2u);

		EXPECT_EQ(Entry::phaseName(Phase::Initialization), "Initialization");
		EXPECT_EQ(Entry::phaseName(Phase(0)), "Unknown ");
		EXPECT_EQ(Entry::phaseName(Phase(9)), "Unknown ");
	}

	TEST(XRay2D3DRegistrationHistoryEntryTest, ShotBlockNames)
	{
		struct Case
		{
			const char* name;
			int shot; // −1: refused
		};
		// Leading zeros, a blank, a plus sign and trailing letters are tolerated. Missing digits
		// and negative numbers are refused, and so are large ones: 65536 would fit an int, so the
		// limit is lower than mere overflow.
		const Case cases[] = {{"Shot02", 2}, {"Shot2abc", 2}, {"Shot 1", 1}, {"Shot+1", 1}, {"Shot", -1}, {"ShotA", -1},
							  {"Shot-1", -1}, {"Shot99999999999", -1}, {"Shot65536", -1}, {"Shot3", 3}};
		for (const Case& c : cases)
		{
			Properties in;
			Properties* block = in.addSubProperties(c.name);
			block->setParam("marker", 5);
			in.addSubProperties("Shot0")->setParam("marker", 1);
			in.addSubProperties("Other")->setParam("marker", 9);
			Entry entry;
			entry.m_shots.resize(5);
			// The mark on the last of five shots shows that configure() neither shrinks the list
			// nor resets shots without a block.
			entry.m_shots[4].setParam("kept", true);
			LogRecorder log;
			entry.configure(&in);
			int marker = 0;
			// The other blocks are read either way; nothing is shrunk.
			ASSERT_GE(entry.m_shots.size(), 5u) << c.name;
			EXPECT_TRUE(entry.m_shots[0].param("marker", marker) && marker == 1) << c.name;
			bool kept = false;
			EXPECT_TRUE(entry.m_shots[4].param("kept", kept) && kept) << c.name;
			if (c.shot < 0)
			{
				EXPECT_TRUE(log.contains(Log::ERROR, "", std::string("Invalid shot property") + c.name)) << c.name;
				EXPECT_EQ(entry.m_shots.size(), 5u) << c.name;
			}
			else
			{
				EXPECT_TRUE(entry.m_shots[size_t(c.shot)].param("marker", marker) && marker == 5) << c.name;
				// Searches for the bare prefix, so an error about another block would fail the
				// case too.
				EXPECT_FALSE(log.contains(Log::ERROR, "", "Invalid shot property")) << c.name;
			}
		}
	}
}
