#include "ProblemTestUtils.h"
#include "ct/reconstruction/problems/Functional.h"

#include "../operators/OperatorTestUtils.h"

#include "ct/data/SourceDataComponent.h"
#include "ct/reconstruction/operators/LinearOperatorAdjointWrapper.h"
#include "ct/reconstruction/operators/LinearOperatorTreeNode.h"
#include "ct/reconstruction/operators/MatrixLinearOperator.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	using OpTest::makeSet;
	using OpTest::setValues;
	using OpTest::values;

	/// f(r) = 1/2 |r|^2 written with plain loops, recording what the base hands to it.
	class ProbeFunctional : public Functional
	{
	public:
		using Functional::Functional;

		mutable const SharedImageSet* r = nullptr;
		mutable std::vector<std::weak_ptr<SharedImage>> images;
		mutable Selection selection;
		mutable const SharedImageSet* gradientTarget = nullptr;
		mutable Selection targetSelection;
		mutable const SharedImageSet* hessianAt = nullptr;
		mutable Eigen::VectorXd hessianInput;
		mutable int gradientCalls = 0;
		Status failWith = Status::Success;

		/// Frames of the recorded set that refer to distinct images.
		int distinctImages() const
		{
			std::set<const SharedImage*> seen;
			for (const auto& w : images)
				seen.insert(w.lock().get());
			return int(seen.size());
		}
		/// Whether every image recorded before is still alive and still part of the recorded set.
		static bool sameImages(const std::vector<std::weak_ptr<SharedImage>>& before, const SharedImageSet& now)
		{
			std::set<const SharedImage*> current;
			for (int i = 0; i < now.size(); ++i)
				current.insert(now.get(i));
			for (const auto& w : before)
				if (w.expired() || !current.count(w.lock().get()))
					return false;
			return true;
		}
		static bool allExpired(const std::vector<std::weak_ptr<SharedImage>>& before)
		{
			for (const auto& w : before)
				if (!w.expired())
					return false;
			return true;
		}

	protected:
		float evalImpl(const SharedImageSet& set) const override
		{
			record(set);
			const Eigen::VectorXd v = ProblemTest::vectorOf(set);
			return float(0.5 * v.squaredNorm());
		}
		Status gradientImpl(const SharedImageSet& set, SharedImageSet& g) const override
		{
			record(set);
			++gradientCalls;
			gradientTarget = &g;
			targetSelection = g.selection();
			if (failWith != Status::Success)
				return failWith;
			if (&set != &g)
				for (int i : g.selection().selectedIndices(g.size(), Selection::EmptyIsAll))
					setValues(g, i, values(set, i));
			return Status::Success;
		}
		std::unique_ptr<LinearOperator> hessianImpl(const SharedImageSet& at) const override
		{
			hessianAt = &at;
			hessianInput = ProblemTest::vectorOf(at);
			return nullptr;
		}

	private:
		void record(const SharedImageSet& set) const
		{
			r = &set;
			images.clear();
			for (const auto& image : set.images())
				images.push_back(image);
			selection = set.selection();
		}
	};

	/// x: one frame of 4 x 2; b: four frames of 2 x 2 with distinct frame matrices; M: 16 x 8.
	struct SubsetSetting
	{
		std::mt19937 rng{5};
		std::uniform_real_distribution<double> dist{-1.0, 1.0};
		std::unique_ptr<SharedImageSet> x = makeSet(1, 4, 2, 1, 1, [this](int, int) { return dist(rng); });
		std::unique_ptr<SharedImageSet> b = makeSet(4, 2, 2, 1, 1, [this](int, int) { return dist(rng); });
		Eigen::MatrixXf m = Eigen::MatrixXf::NullaryExpr(16, 8, [this]() { return float(dist(rng)); });

		SubsetSetting()
		{
			for (int i = 0; i < 4; ++i)
			{
				Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
				placement(0, 3) = 10.0 * (i + 1);
				b->setMatrix(placement, i);
			}
		}

		/// A^T D (A x - b), D keeping the rows of the given frames (every frame when empty).
		Eigen::VectorXd gradientOn(const std::vector<int>& frames) const
		{
			Eigen::VectorXd r = m.cast<double>() * ProblemTest::vectorOf(*x) - ProblemTest::vectorOf(*b);
			if (!frames.empty())
				for (int i = 0; i < 4; ++i)
					if (std::find(frames.begin(), frames.end(), i) == frames.end())
						r.segment(4 * i, 4).setZero();
			return m.cast<double>().transpose() * r;
		}
		double value() const { return 0.5 * (m.cast<double>() * ProblemTest::vectorOf(*x) - ProblemTest::vectorOf(*b)).squaredNorm(); }
	};

	std::unique_ptr<ImageMath::ExprBase> addToTarget(SharedImageSet& target)
	{
		ImageMath::Array<SharedImageSet> leaf(&target);
		return (leaf + ImageMath::Variable()).uniquePolyWrapper();
	}

	/// A dense test operator with one setting, to see the functional's settings reach it.
	class ConfigurableTestOperator : public OpTest::DenseTestOperator
	{
	public:
		using DenseTestOperator::DenseTestOperator;
		Parameter<int> p_iterations{"iterations", 1, this};
	};
}

TEST(Functional, CacheFollowsTheSubsetSizeAndMapsBuffersOntoTheSubsetFrames)
{
	SubsetSetting s;
	ProbeFunctional f(std::make_unique<MatrixLinearOperator>(*s.x, *s.b, s.m), s.b.get(), false);
	auto grad = makeSet(1, 4, 2, 1);

	// Full evaluations keep one cache: the same set and buffers, one buffer per frame.
	EXPECT_NEAR(f.eval(*s.x), s.value(), 1e-4);
	const SharedImageSet* fullSet = f.r;
	const auto fullImages = f.images;
	EXPECT_EQ(f.distinctImages(), 4);
	EXPECT_NEAR(f.eval(*s.x), s.value(), 1e-4);
	ASSERT_EQ(f.gradient(*s.x, *grad), Status::Success);
	EXPECT_EQ(f.r, fullSet);
	EXPECT_TRUE(ProbeFunctional::sameImages(fullImages, *f.r));
	EXPECT_LT((ProblemTest::vectorOf(*grad) - s.gradientOn({})).cwiseAbs().maxCoeff(), 1e-4);

	// A subset of two frames: two buffers, placed on the subset's frames with their matrices.
	const Selection first({1, 3});
	ASSERT_EQ(f.gradient(*s.x, *grad, &first), Status::Success);
	EXPECT_TRUE(ProbeFunctional::allExpired(fullImages));
	EXPECT_EQ(f.r->size(), 4);
	EXPECT_EQ(f.distinctImages(), 2);
	EXPECT_EQ(f.selection, first);
	EXPECT_NE(f.r->get(1), f.r->get(3));
	EXPECT_EQ(f.r->matrix(3), s.b->matrix(3));
	EXPECT_LT((ProblemTest::vectorOf(*grad) - s.gradientOn({1, 3})).cwiseAbs().maxCoeff(), 1e-4);
	const auto subsetImages = f.images;

	// Another subset of the same size reuses both buffers on its own frames.
	const Selection second({0, 2});
	ASSERT_EQ(f.gradient(*s.x, *grad, &second), Status::Success);
	EXPECT_EQ(f.selection, second);
	EXPECT_FALSE(subsetImages[0].expired());
	EXPECT_EQ(f.r->get(0), subsetImages[1].lock().get());
	EXPECT_EQ(f.r->get(2), subsetImages[3].lock().get());
	EXPECT_EQ(f.r->matrix(0), s.b->matrix(0));
	EXPECT_EQ(f.r->matrix(2), s.b->matrix(2));
	EXPECT_LT((ProblemTest::vectorOf(*grad) - s.gradientOn({0, 2})).cwiseAbs().maxCoeff(), 1e-4);

	// A subset of another size rebuilds the cache.
	const Selection third({0, 1, 3});
	ASSERT_EQ(f.gradient(*s.x, *grad, &third), Status::Success);
	EXPECT_TRUE(ProbeFunctional::allExpired(subsetImages));
	EXPECT_EQ(f.distinctImages(), 3);
	EXPECT_LT((ProblemTest::vectorOf(*grad) - s.gradientOn({0, 1, 3})).cwiseAbs().maxCoeff(), 1e-4);

	// A full evaluation after the subsets rebuilds one buffer per frame and covers every frame, even while
	// b itself has a subset selected.
	s.b->setSelection(Selection({2}));
	EXPECT_NEAR(f.eval(*s.x), s.value(), 1e-4);
	EXPECT_EQ(f.distinctImages(), 4);
	EXPECT_EQ(s.b->selection(), Selection({2}));
}

TEST(Functional, SubsetThatSelectsNoFrameGetsOneBufferPerFrameEachCall)
{
	SubsetSetting s;
	ProbeFunctional f(std::make_unique<MatrixLinearOperator>(*s.x, *s.b, s.m), s.b.get(), false);
	auto grad = makeSet(1, 4, 2, 1);
	const Selection none;
	ASSERT_EQ(f.gradient(*s.x, *grad, &none), Status::Success);
	EXPECT_EQ(f.distinctImages(), 4);
	EXPECT_LT((ProblemTest::vectorOf(*grad) - s.gradientOn({})).cwiseAbs().maxCoeff(), 1e-4);
	const auto before = f.images;
	// The subset's size (0) never equals the buffer count, so the next call rebuilds.
	ASSERT_EQ(f.gradient(*s.x, *grad, &none), Status::Success);
	EXPECT_TRUE(ProbeFunctional::allExpired(before));
	EXPECT_LT((ProblemTest::vectorOf(*grad) - s.gradientOn({})).cwiseAbs().maxCoeff(), 1e-4);
}

TEST(Functional, ReusedCacheTakesOverTheGeometryOfB)
{
	SubsetSetting s;
	ProbeFunctional f(std::make_unique<MatrixLinearOperator>(*s.x, *s.b, s.m), s.b.get(), false);
	f.eval(*s.x);
	const auto before = f.images;

	// A new geometry on b after the cache was made, set-wide and per frame.
	auto setWide = std::make_unique<SourceDataComponent>();
	setWide->p_locationSourceInDetectorSpace = Eigen::Vector3d(1, 2, 3);
	s.b->components().add(std::move(setWide));
	for (int i = 0; i < 4; ++i)
		SourceDataComponent::getOrCreate(*s.b, i)->p_locationSourceInDetectorSpace = Eigen::Vector3d(0, 0, -100.0 - i);

	f.eval(*s.x);
	EXPECT_TRUE(ProbeFunctional::sameImages(before, *f.r));
	const auto* cachedSetWide = f.r->components().get<SourceDataComponent>();
	ASSERT_NE(cachedSetWide, nullptr);
	EXPECT_EQ(cachedSetWide->p_locationSourceInDetectorSpace.value(), Eigen::Vector3d(1, 2, 3));
	for (int i = 0; i < 4; ++i)
	{
		const SourceDataComponent* frame = SourceDataComponent::get(*f.r, i);
		ASSERT_NE(frame, nullptr);
		EXPECT_EQ(frame->p_locationSourceInDetectorSpace.value(), Eigen::Vector3d(0, 0, -100.0 - i));
	}
}

TEST(Functional, CacheShapeFollowsBElseTheRangeElseX)
{
	// Neither A nor b: the cache is a float copy of x.
	{
		auto x = makeSet(2, 3, 2, 1, 2, [](int i, int k) { return 3.0 * k - i; }, PixelType::Short);
		ProbeFunctional f(std::make_unique<LinearResidual>(nullptr, nullptr), false);
		EXPECT_NEAR(f.eval(*x), 0.5 * ProblemTest::vectorOf(*x).squaredNorm(), 1e-3);
		EXPECT_NE(f.r, x.get());
		ASSERT_EQ(f.r->size(), 2);
		EXPECT_EQ(f.r->get(0)->descriptor().pixelType, PixelType::Float);
		EXPECT_EQ(f.r->get(0)->descriptor().channels, 2);
		EXPECT_EQ(ProblemTest::vectorOf(*f.r), ProblemTest::vectorOf(*x));
	}
	// No b: shaped like the operator's range, with float pixels, and reused.
	{
		SubsetSetting s;
		auto range = makeSet(4, 2, 2, 1, 1, [](int, int) { return 0.0; }, PixelType::UByte);
		ProbeFunctional f(std::make_unique<MatrixLinearOperator>(*s.x, *range, s.m), nullptr, false);
		const Eigen::VectorXd ax = s.m.cast<double>() * ProblemTest::vectorOf(*s.x);
		EXPECT_NEAR(f.eval(*s.x), 0.5 * ax.squaredNorm(), 1e-4);
		ASSERT_EQ(f.r->size(), 4);
		EXPECT_EQ(f.r->get(0)->descriptor().pixelType, PixelType::Float);
		EXPECT_EQ(f.r->get(0)->descriptor().width, 2);
		const auto before = f.images;
		const Selection subset({1, 2});
		auto grad = makeSet(1, 4, 2, 1);
		ASSERT_EQ(f.gradient(*s.x, *grad, &subset), Status::Success);
		EXPECT_TRUE(ProbeFunctional::sameImages(before, *f.r));
		Eigen::VectorXd masked = ax;
		masked.head(4).setZero();
		masked.tail(4).setZero();
		EXPECT_LT((ProblemTest::vectorOf(*grad) - s.m.cast<double>().transpose() * masked).cwiseAbs().maxCoeff(), 1e-4);
	}
	// An integer b with a value mapping: the cache holds float residuals of the mapped values.
	{
		auto x = makeSet(1, 3, 1, 1, 1, [](int, int k) { return 0.5 * k; });
		auto b = makeSet(1, 3, 1, 1, 1, [](int, int) { return 0.0; }, PixelType::UShort);
		b->get(0)->setShift(10.0);
		b->get(0)->setScale(2.0);
		setValues(*b, 0, {-4.0, 1.0, 6.0});
		ProbeFunctional f(nullptr, b.get(), false);
		f.eval(*x);
		EXPECT_EQ(f.r->get(0)->descriptor().pixelType, PixelType::Float);
		EXPECT_EQ(values(*f.r, 0), (std::vector<double>{4.0, -0.5, -5.0}));
	}
}

TEST(Functional, CacheFollowsFramesAddedToB)
{
	auto x = makeSet(1, 2, 2, 1, 1, [](int, int) { return 1.0; });
	auto b = makeSet(2, 2, 2, 1);
	ProbeFunctional f(nullptr, b.get(), false);
	EXPECT_FLOAT_EQ(f.eval(*x), 4.f);
	b->add(OpTest::makeImage(PixelType::Float, 2, 2, 1, 1, {-1.0, -1.0, -1.0, -1.0}));
	// 8 residuals of 1 and 4 of 2.
	EXPECT_FLOAT_EQ(f.eval(*x), 0.5f * (8.f + 16.f));
	EXPECT_EQ(f.r->size(), 3);
}

TEST(Functional, GradientWithoutResidualWritesThroughTheUpdateAndRestoresTheSelection)
{
	auto x = makeSet(3, 2, 2, 1, 1, [](int i, int k) { return 1.0 + 10.0 * i + k; });
	const Selection subset({1});
	const Selection previous({0, 2});
	auto fresh = [] {
		auto g = makeSet(3, 2, 2, 1, 1, [](int i, int) { return 100.0 * (i + 1); });
		g->setSelection(Selection({0, 2}));
		return g;
	};

	ProbeFunctional f(std::unique_ptr<LinearResidual>{}, false);
	EXPECT_FLOAT_EQ(f.eval(*x), float(0.5 * ProblemTest::vectorOf(*x).squaredNorm()));
	EXPECT_EQ(f.r, x.get());

	// No update: the subset's frames of grad receive the gradient directly.
	{
		auto grad = fresh();
		ASSERT_EQ(f.gradient(*x, *grad, &subset), Status::Success);
		EXPECT_EQ(f.gradientTarget, grad.get());
		EXPECT_EQ(f.targetSelection, subset);
		EXPECT_EQ(grad->selection(), previous);
		EXPECT_EQ(values(*grad, 0), std::vector<double>(4, 100.0));
		EXPECT_EQ(values(*grad, 1), values(*x, 1));
		EXPECT_EQ(values(*grad, 2), std::vector<double>(4, 300.0));
	}
	// An update that reads grad: the gradient goes to a temporary first, then grad + gradient on the subset.
	{
		auto grad = fresh();
		const auto update = addToTarget(*grad);
		ASSERT_EQ(f.gradient(*x, *grad, &subset, update.get()), Status::Success);
		EXPECT_NE(f.gradientTarget, grad.get());
		EXPECT_EQ(f.targetSelection, subset);
		EXPECT_EQ(grad->selection(), previous);
		EXPECT_EQ(values(*grad, 0), std::vector<double>(4, 100.0));
		EXPECT_EQ(values(*grad, 1), (std::vector<double>{211.0, 212.0, 213.0, 214.0}));
		EXPECT_EQ(values(*grad, 2), std::vector<double>(4, 300.0));
	}
	// An update that does not read grad works in place on grad, without a subset on every frame.
	{
		auto grad = fresh();
		const auto update = (ImageMath::Variable() * 3.0).uniquePolyWrapper();
		grad->setSelection(Selection());
		ASSERT_EQ(f.gradient(*x, *grad, nullptr, update.get()), Status::Success);
		EXPECT_EQ(f.gradientTarget, grad.get());
		for (int i = 0; i < 3; ++i)
			for (int k = 0; k < 4; ++k)
				EXPECT_DOUBLE_EQ(values(*grad, i)[size_t(k)], 3.0 * (1.0 + 10.0 * i + k));
	}
	// Refusals leave grad and its selection as they were: an update without a Variable, a failing outer
	// function.
	{
		auto grad = fresh();
		const auto noVariable = (ImageMath::Array<SharedImageSet>(grad.get()) * 2.0).uniquePolyWrapper();
		const int calls = f.gradientCalls;
		EXPECT_EQ(f.gradient(*x, *grad, &subset, noVariable.get()), Status::Failure);
		EXPECT_EQ(f.gradientCalls, calls);
		f.failWith = Status::InvalidInput;
		const auto update = addToTarget(*grad);
		EXPECT_EQ(f.gradient(*x, *grad, &subset, update.get()), Status::InvalidInput);
		EXPECT_EQ(grad->selection(), previous);
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(values(*grad, i), std::vector<double>(4, 100.0 * (i + 1)));
	}
}

TEST(Functional, ResidualWithoutOperatorAppliesTheUpdateToXMinusB)
{
	auto x = makeSet(2, 2, 1, 1, 1, [](int i, int k) { return 5.0 + i + k; });
	auto b = makeSet(2, 2, 1, 1, 1, [](int i, int) { return double(i); });
	auto grad = makeSet(2, 2, 1, 1, 1, [](int, int) { return 1.0; });
	ProbeFunctional f(nullptr, b.get(), false);

	const auto update = addToTarget(*grad);
	ASSERT_EQ(f.gradient(*x, *grad, nullptr, update.get()), Status::Success);
	EXPECT_EQ(f.gradientTarget, f.r); // in place on the cache, then the update into grad
	EXPECT_EQ(values(*grad, 0), (std::vector<double>{6.0, 7.0}));
	EXPECT_EQ(values(*grad, 1), (std::vector<double>{6.0, 7.0}));

	ASSERT_EQ(f.gradient(*x, *grad), Status::Success);
	EXPECT_EQ(f.gradientTarget, grad.get());
	EXPECT_EQ(values(*grad, 1), (std::vector<double>{5.0, 6.0}));

	const auto noVariable = (ImageMath::Array<SharedImageSet>(grad.get()) * 2.0).uniquePolyWrapper();
	EXPECT_EQ(f.gradient(*x, *grad, nullptr, noVariable.get()), Status::Failure);
	EXPECT_EQ(values(*grad, 1), (std::vector<double>{5.0, 6.0}));

	f.failWith = Status::Failure;
	EXPECT_EQ(f.gradient(*x, *grad, nullptr, update.get()), Status::Failure);
	EXPECT_EQ(values(*grad, 1), (std::vector<double>{5.0, 6.0}));
}

TEST(Functional, FailuresOfTheOperatorAndOfTheOuterFunctionPassThrough)
{
	auto x = makeSet(1, 2, 2, 1, 1, [](int, int k) { return double(k); });
	auto b = makeSet(1, 2, 2, 1);
	auto grad = makeSet(1, 2, 2, 1, 1, [](int, int) { return 7.0; });
	auto op = std::make_unique<OpTest::DenseTestOperator>(*x, *b, Eigen::MatrixXd::Identity(4, 4));
	OpTest::DenseTestOperator* A = op.get();
	ProbeFunctional f(std::move(op), b.get(), false);

	// The outer function fails: its status comes back and the adjoint is not applied.
	f.failWith = Status::InvalidInput;
	const int callsBefore = A->calls;
	EXPECT_EQ(f.gradient(*x, *grad), Status::InvalidInput);
	EXPECT_EQ(A->calls, callsBefore + 1);
	EXPECT_EQ(values(*grad, 0), std::vector<double>(4, 7.0));
	f.failWith = Status::Success;

	// The operator fails: the gradient reports it before the outer function runs, and the value is NaN
	// rather than the value of a residual that was never formed.
	A->failWith = Status::Failure;
	const int gradientCalls = f.gradientCalls;
	EXPECT_EQ(f.gradient(*x, *grad), Status::Failure);
	EXPECT_EQ(f.gradientCalls, gradientCalls);
	EXPECT_EQ(values(*grad, 0), std::vector<double>(4, 7.0));
	LogRecorder rec(0);
	EXPECT_TRUE(std::isnan(f.eval(*x)));
	EXPECT_TRUE(rec.contains(3, "CT.Functional", "The residual could not be evaluated"));
}

TEST(Functional, HessianIsTheProductAroundTheOuterHessian)
{
	SubsetSetting s;
	for (bool atResidual : {false, true})
	{
		SCOPED_TRACE(atResidual);
		ProbeFunctional f(std::make_unique<MatrixLinearOperator>(*s.x, *s.b, s.m), s.b.get(), atResidual);
		EXPECT_EQ(f.hessianAtResidual(), atResidual);
		std::unique_ptr<LinearOperator> h = f.hessian(*s.x);
		const auto* node = dynamic_cast<const LinearOperatorTreeNode*>(h.get());
		ASSERT_NE(node, nullptr);
		EXPECT_EQ(node->mode(), LinearOperatorTreeNode::Product);
		EXPECT_NE(dynamic_cast<const LinearOperatorAdjointWrapper*>(&node->first()), nullptr);
		EXPECT_NE(dynamic_cast<const MatrixLinearOperator*>(&node->second()), nullptr);
		if (atResidual)
		{
			EXPECT_NE(f.hessianAt, s.x.get());
			EXPECT_LT((f.hessianInput - (s.m.cast<double>() * ProblemTest::vectorOf(*s.x) - ProblemTest::vectorOf(*s.b))).cwiseAbs().maxCoeff(), 1e-5);
		}
		else
			EXPECT_EQ(f.hessianAt, s.x.get());
	}
	// Without an operator the outer Hessian is returned as it is.
	ProbeFunctional plain(nullptr, s.b.get(), true);
	EXPECT_EQ(plain.hessian(*s.x), nullptr);
	EXPECT_EQ(plain.hessianAt, s.x.get());
}

TEST(Functional, SettingsAreThoseOfTheOperator)
{
	auto x = makeSet(1, 2, 2, 1);
	auto op = std::make_unique<ConfigurableTestOperator>(*x, *x, Eigen::MatrixXd::Identity(4, 4));
	ConfigurableTestOperator* A = op.get();
	ProbeFunctional f(std::move(op), nullptr, false);
	Properties in;
	in.setParam("iterations", 5);
	f.configure(&in);
	EXPECT_EQ(A->p_iterations.value(), 5);
	Properties out;
	f.configuration(&out);
	int written = 0;
	EXPECT_TRUE(out.param("iterations", written));
	EXPECT_EQ(written, 5);

	// Without an operator there is nothing to read or write.
	ProbeFunctional plain(nullptr, x.get(), false);
	plain.configure(&in);
	Properties none;
	plain.configuration(&none);
	EXPECT_FALSE(none.param("iterations", written));
}
