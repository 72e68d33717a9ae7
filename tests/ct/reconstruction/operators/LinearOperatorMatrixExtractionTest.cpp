#include "ct/reconstruction/operators/LinearOperatorMatrixExtraction.h"
#include "OperatorTestUtils.h"
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/PluginTestUtils.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryUtils.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/operators/MatrixLinearOperator.h"
#include "host/core/Log.h"
#include "host/core/Resource.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <random>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace LinearOperatorMatrixExtractionTest
{
	namespace
	{
		using OpTest::setOf;

		std::shared_ptr<SharedImage> makeImage(int w, int h, int d, float value = 0.f)
		{
			auto image = TypedImage<float>::create(w, h, d, 1);
			image->fill(value);
			return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(image)));
		}

		/// Multiplies every value of every image by two, whatever the selections say, and fails from the
		/// failAt-th application on when failAt is positive. With dirtyWork its domain work sets come filled with
		/// 7 and select only their first image, as an operator with factories of its own may hand them out.
		class ScaleByTwo : public LinearOperatorEvalInputExpr<1>
		{
		public:
			ScaleByTwo(const SharedImageSet& space, bool dirtyWork = false, int failAt = 0)
				: LinearOperatorEvalInputExpr<1>(&space, &space)
				, m_dirtyWork(dirtyWork)
				, m_failAt(failAt)
			{
			}

			using LinearOperatorEvalInputExpr<1>::apply;
			using LinearOperatorEvalInputExpr<1>::applyAdjoint;
			Status apply(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase*) const override
			{
				if (m_failAt > 0 && ++m_calls >= m_failAt)
					return Status::Failure;
				for (int i = 0; i < x.size(); ++i)
				{
					x.get(i)->syncMem();
					y.get(i)->syncMem();
					const auto in = std::dynamic_pointer_cast<TypedImage<float>>(x.get(i)->sharedMem());
					const auto out = std::dynamic_pointer_cast<TypedImage<float>>(y.get(i)->sharedMem());
					for (size_t k = 0; k < in->size(); ++k)
						out->pointer()[k] = 2.f * in->pointer()[k];
					y.get(i)->setDirtyMem();
				}
				return Status::Success;
			}
			Status applyAdjoint(const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update) const override { return apply(x, y, update); }
			std::unique_ptr<LinearOperator> clone() const override { return std::make_unique<ScaleByTwo>(*this); }
			std::unique_ptr<SharedImageSet> createDomainSis() const override
			{
				auto set = LinearOperatorEvalInputExpr<1>::createDomainSis();
				if (m_dirtyWork)
				{
					for (int i = 0; i < set->size(); ++i)
					{
						set->get(i)->syncMem();
						std::dynamic_pointer_cast<TypedImage<float>>(set->get(i)->sharedMem())->fill(7.f);
						set->get(i)->setDirtyMem();
					}
					set->setSelection(Selection({0}));
				}
				return set;
			}

		private:
			bool m_dirtyWork;
			int m_failAt;
			mutable int m_calls = 0;
		};

		Eigen::MatrixXf randomMatrix(Eigen::Index rows, Eigen::Index cols, unsigned seed)
		{
			std::mt19937 rng(seed);
			std::uniform_real_distribution<float> dist(-2.f, 2.f);
			Eigen::MatrixXf m(rows, cols);
			for (Eigen::Index k = 0; k < m.size(); ++k)
				m.data()[k] = dist(rng);
			return m;
		}
	}

	TEST(LinearOperatorMatrixExtraction, TimesTwoGivesTwiceTheIdentity)
	{
		auto space = setOf({makeImage(3, 1, 1), makeImage(2, 2, 1)});
		for (bool dirtyWork : {false, true})
		{
			SCOPED_TRACE(dirtyWork ? "probe sets handed out dirty and partly selected" : "plain work sets");
			ScaleByTwo op(*space, dirtyWork);
			Status status = Status::Error;
			const Eigen::MatrixXf forward = extractApplyMatrix(op, &status);
			EXPECT_EQ(status, Status::Success);
			EXPECT_TRUE(forward.isApprox(2.f * Eigen::MatrixXf::Identity(7, 7))) << forward;
			const Eigen::MatrixXf adjoint = extractApplyAdjointMatrix(op);
			EXPECT_TRUE(adjoint.isApprox(2.f * Eigen::MatrixXf::Identity(7, 7))) << adjoint;
		}
	}

	TEST(LinearOperatorMatrixExtraction, AFailedApplicationStopsAndIsReported)
	{
		LogRecorder rec(0);
		auto space = setOf({makeImage(3, 1, 1)});
		ScaleByTwo op(*space, false, 2);
		Status status = Status::Success;
		const Eigen::MatrixXf m = extractApplyMatrix(op, &status);
		EXPECT_EQ(status, Status::Failure);
		EXPECT_EQ(m.size(), 0);
		EXPECT_TRUE(rec.contains(4, "CT.LinearOperator", "the application to unit vector 1 returned status 4"));
	}

	TEST(LinearOperatorMatrixExtraction, GivesBackTheMatrixOfAMatrixOperator)
	{
		// Domain: images of 3 and 2 values; range: one image of 4 values. Column 3 answers value 0 of the second
		// domain image.
		auto domain = setOf({makeImage(3, 1, 1), makeImage(2, 1, 1)});
		auto range = setOf({makeImage(2, 2, 1)});
		const Eigen::MatrixXf m = randomMatrix(4, 5, 1);
		MatrixLinearOperator op(*domain, *range, m);
		EXPECT_EQ(extractApplyMatrix(op), m);
		EXPECT_EQ(extractApplyAdjointMatrix(op), Eigen::MatrixXf(m.transpose()));

		// A larger matrix: its leading part comes back.
		const Eigen::MatrixXf big = randomMatrix(6, 7, 2);
		MatrixLinearOperator leading(*domain, *range, big);
		EXPECT_EQ(extractApplyMatrix(leading), Eigen::MatrixXf(big.topLeftCorner(4, 5)));

		// An image left out of a selection gives zero columns (domain) or rows (range).
		domain->setSelection(Selection({0}));
		Eigen::MatrixXf expected = m;
		expected.rightCols(2).setZero();
		EXPECT_EQ(extractApplyMatrix(op), expected);
		domain->setSelection(Selection());
		auto twoRanges = setOf({makeImage(2, 1, 1), makeImage(2, 1, 1)});
		twoRanges->setSelection(Selection({1}));
		MatrixLinearOperator partial(*domain, *twoRanges, m);
		expected = m;
		expected.topRows(2).setZero();
		EXPECT_EQ(extractApplyMatrix(partial), expected);
	}

	TEST(LinearOperatorMatrixExtraction, EmptySets)
	{
		auto none = setOf({});
		auto some = setOf({makeImage(3, 1, 1)});
		Eigen::MatrixXf m = Eigen::MatrixXf::Ones(3, 3);
		MatrixLinearOperator noDomain(*none, *some, m);
		const Eigen::MatrixXf a = extractApplyMatrix(noDomain);
		EXPECT_EQ(a.rows(), 3);
		EXPECT_EQ(a.cols(), 0);
		MatrixLinearOperator noRange(*some, *none, m);
		const Eigen::MatrixXf b = extractApplyMatrix(noRange);
		EXPECT_EQ(b.rows(), 0);
		EXPECT_EQ(b.cols(), 3);
	}

	TEST(LinearOperatorMatrixExtraction, ProjectorAdjointIsCloseToTheTransposeOfItsForwardMatrix)
	{
		if (!GL::hasCurrentContext())
			GTEST_SKIP() << "The projector needs an OpenGL context.";
		// The projector's shaders come from the plug-in's repository, which the plug-in announces when it is
		// initialised. Announcing the repository alone would make the shared set-up of later tests take the
		// plug-in for initialised and leave its registries empty.
		PluginTest::ensurePlugin();

		// A 4³ volume of 5 mm voxels at the origin, seen from 0° and 90° by a 4 x 4 detector of 10 mm pixels
		// (source 100 mm, detector 200 mm from the source): a detector pixel is about the shadow of a voxel.
		auto volume = setOf({makeImage(4, 4, 4)});
		volume->get(0)->setSpacing(Eigen::Vector3d::Constant(5.0), true);
		ScanFixture::CircularScan scan;
		scan.width = scan.height = 4;
		scan.pixel = 10.0;
		scan.frames = 2;
		scan.arc = 180.0;
		auto projections = scan.makeProjections();

		GlCBCTProjector projector(*volume, *projections);
		LogRecorder rec(0);
		Status status = Status::Error;
		const Eigen::MatrixXf forward = extractApplyMatrix(projector, &status);
		std::string errors;
		for (const Log::Record& record : rec.records())
			if (record.level >= 4)
				errors += " [" + record.category + "] " + record.text;
		ASSERT_EQ(status, Status::Success) << errors;
		const Eigen::MatrixXf adjoint = extractApplyAdjointMatrix(projector, &status);
		ASSERT_EQ(status, Status::Success);
		ASSERT_EQ(forward.rows(), 32);
		ASSERT_EQ(forward.cols(), 64);
		ASSERT_EQ(adjoint.rows(), 64);
		ASSERT_EQ(adjoint.cols(), 32);
		ASSERT_GT(forward.norm(), 0.f) << "the forward projection of the volume reaches no detector pixel";
		// The backprojector interpolates the detector at voxel centres while the forward projection integrates
		// along rays, so the two are transposes of each other only approximately at this coarse sampling: the
		// entries agree to about a fifth in norm and their totals to a few percent, where a mismatched geometry
		// (a mirrored detector, swapped frames) would differ by the whole norm.
		const float difference = (adjoint - forward.transpose()).norm();
		EXPECT_LT(difference, 0.25f * forward.norm()) << "forward norm " << forward.norm() << ", adjoint norm " << adjoint.norm();
		EXPECT_NEAR(adjoint.sum(), forward.sum(), 0.03f * forward.sum());
	}
}
