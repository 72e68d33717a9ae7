#pragma once

#include "ct/reconstruction/operators/MatrixLinearOperator.h"
#include "ct/reconstruction/problems/L2Pow2.h"
#include "tests/ct/reconstruction/operators/OperatorTestUtils.h"

#include <Eigen/Core>

#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace Ostrelan::CT::ProblemTest
{
	/// A matrix of values drawn uniformly from [-1, 1).
	inline Eigen::MatrixXf randomMatrix(int rows, int cols, std::mt19937& rng)
	{
		std::uniform_real_distribution<float> dist(-1.f, 1.f);
		Eigen::MatrixXf m(rows, cols);
		for (int j = 0; j < cols; ++j)
			for (int i = 0; i < rows; ++i)
				m(i, j) = dist(rng);
		return m;
	}

	/// All values of all frames of a set, frame after frame (the order MatrixLinearOperator reads them in).
	inline Eigen::VectorXd vectorOf(const SharedImageSet& set)
	{
		std::vector<double> all;
		for (int i = 0; i < set.size(); ++i)
		{
			const std::vector<double> v = OpTest::values(set, i);
			all.insert(all.end(), v.begin(), v.end());
		}
		return Eigen::Map<const Eigen::VectorXd>(all.data(), Eigen::Index(all.size()));
	}

	/// A float set of n frames of w x h x 1 holding random values.
	inline std::unique_ptr<SharedImageSet> randomSet(int n, int w, int h, std::mt19937& rng)
	{
		std::uniform_real_distribution<double> dist(-1.0, 1.0);
		return OpTest::makeSet(n, w, h, 1, 1, [&](int, int) { return dist(rng); });
	}

	/// A float set shaped like the given one, filled with a constant.
	inline std::unique_ptr<SharedImageSet> filledLike(const SharedImageSet& like, double value)
	{
		const ImageDescriptor& d = like.get(0)->descriptor();
		return OpTest::makeSet(like.size(), d.width, d.height, d.slices, d.channels, [value](int, int) { return value; });
	}

	/// 1/2 |M x - y|^2 over a dense matrix operator: the functional the tests build their problems from.
	inline std::unique_ptr<L2Pow2> l2(const SharedImageSet& x, SharedImageSet& y, const Eigen::MatrixXf& m)
	{
		return std::make_unique<L2Pow2>(std::make_unique<MatrixLinearOperator>(x, y, m), &y);
	}

	/// An L2Pow2 that counts the calls of its parts and can be told to fail its gradient or to refuse its
	/// Hessian as the total-variation terms do.
	class ProbeL2 : public L2Pow2
	{
	public:
		using L2Pow2::L2Pow2;

		mutable int evals = 0;
		mutable int gradients = 0;
		mutable int hessians = 0;
		Status gradientStatus = Status::Success;
		bool throwHessian = false;

	protected:
		float evalImpl(const SharedImageSet& r) const override
		{
			++evals;
			return L2Pow2::evalImpl(r);
		}
		Status gradientImpl(const SharedImageSet& r, SharedImageSet& g) const override
		{
			++gradients;
			if (gradientStatus != Status::Success)
				return gradientStatus;
			return L2Pow2::gradientImpl(r, g);
		}
		std::unique_ptr<LinearOperator> hessianImpl(const SharedImageSet& r) const override
		{
			++hessians;
			if (throwHessian)
				throw std::runtime_error("Not implemented");
			return L2Pow2::hessianImpl(r);
		}
	};

	inline std::unique_ptr<ProbeL2> probe(const SharedImageSet& x, SharedImageSet& y, const Eigen::MatrixXf& m)
	{
		return std::make_unique<ProbeL2>(std::make_unique<MatrixLinearOperator>(x, y, m), &y);
	}
}
